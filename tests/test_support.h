// Small pieces the POSIX tests share.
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
    ::setenv(name, value.c_str(), 1);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (previous_)
      ::setenv(name_, previous_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

}  // namespace hook_chain
