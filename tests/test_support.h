// Small pieces several test files share.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace hook_chain {

// Sets an environment variable for as long as it lives, then puts back what
// was there before (or nothing), so one test's setting never leaks into the
// next. Not thread-safe, as setenv() is not: use it before any thread starts.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) previous_ = old;
    set(value.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { set(previous_ ? previous_->c_str() : nullptr); }

 private:
  void set(const char* value) {
#ifdef _WIN32
    // Sets the process's environment too, which children inherit; "" removes.
    ::_putenv_s(name_, value != nullptr ? value : "");
#else
    if (value != nullptr)
      ::setenv(name_, value, 1);
    else
      ::unsetenv(name_);
#endif
  }

  const char* name_;
  std::optional<std::string> previous_;
};

}  // namespace hook_chain
