// Small pieces several test files share.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "driver/child_process.h"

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

#ifndef _WIN32
// A directory of the test's own under /tmp (other suites that CTest runs at
// the same time use the shared temporary directory), removed with all it
// holds when it goes, however the test ends.
class PrivateTempDir {
 public:
  explicit PrivateTempDir(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    path_ = pattern;
  }
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;
  ~PrivateTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};
#endif

// A case's failure block in a pretty report: from its "---- name ----" line
// to the next block or the list of failures; "" when the case has none.
inline std::string failure_block(const std::string& report, const std::string& name) {
  const std::string header = "---- " + name + " ----\n";
  const size_t start = report.find(header);
  if (start == std::string::npos) return "";
  const size_t next = report.find("\n---- ", start + header.size());
  const size_t list = report.find("\nfailures:\n", start + header.size());
  return report.substr(start, std::min(next, list) - start);
}

#ifdef HOOK_CHAIN_FAULTY
// hook_chain built against fault_quarv, run with `fault` switched on and no
// colour, as a user runs it; `env` adds to its environment.
inline ChildResult run_faulty_suite(const std::string& fault, std::vector<std::string> args,
                                    std::map<std::string, std::string> env = {}) {
  ChildRequest request;
  request.program = HOOK_CHAIN_FAULTY;
  request.args = std::move(args);
  request.env_overrides = std::move(env);
  request.env_overrides["HOOK_CHAIN_FAULT"] = fault;
  request.env_overrides.emplace("NO_COLOR", "1");
  request.time_limit = std::chrono::minutes(5);
  return run_child(request);
}
#endif

}  // namespace hook_chain
