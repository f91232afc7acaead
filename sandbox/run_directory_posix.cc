#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

#include "os/unique_fd.h"
#include "sandbox/run_directory.h"
#include "sandbox/run_directory_platform.h"
#include "sandbox/sandbox_platform.h"

namespace hook_chain {
namespace fs = std::filesystem;

namespace {

// A run directory is built under this prefix and renamed to kRunPrefix once
// its lock is held, so a sweeping run never sees one between creation and
// locking, when its lock would look free.
constexpr const char* kNewPrefix = "hook_chain-new-";
constexpr const char* kLockName = ".lock";
// One line per tool process group the run started: "<group> <start time>".
constexpr const char* kToolsName = ".tools";

// The open run directory's record of tool groups, appended to by every
// launching thread; -1 while none is open.
std::mutex tools_lock;
int tools_fd = -1;

[[noreturn]] void fail(const std::string& step, const fs::path& path, int err) {
  throw std::system_error(err, std::generic_category(), step + " " + path.string());
}

// Kills the groups recorded in an abandoned run directory whose leader is
// still the process the run started.
void kill_recorded_groups(const fs::path& dir) {
  std::ifstream records(dir / kToolsName);
  long long group = 0;
  unsigned long long start = 0;
  while (records >> group >> start) {
    if (group <= 1) continue;
    const auto now = group_leader_start_time(group);
    if (now && *now == start) ::killpg(static_cast<pid_t>(group), SIGKILL);
  }
}

}  // namespace

std::optional<unsigned long long> group_leader_start_time(std::int64_t pid) {
  const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd fd(::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  char buffer[1024];
  ssize_t n;
  do n = ::read(fd.get(), buffer, sizeof buffer - 1);
  while (n < 0 && errno == EINTR);
  fd.reset();
  if (n <= 0) return std::nullopt;
  buffer[n] = '\0';
  // The command name in parentheses may hold anything; the fields after the
  // last ')' are: state, ppid, pgrp, session, ..., starttime (the 20th).
  const char* fields = std::strrchr(buffer, ')');
  if (fields == nullptr) return std::nullopt;
  long long pgrp = 0;
  unsigned long long start = 0;
  if (std::sscanf(fields + 1,
                  " %*c %*d %lld %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d "
                  "%llu",
                  &pgrp, &start) != 2 ||
      pgrp != pid)
    return std::nullopt;
  return start;
}

void record_tool_group(std::int64_t group) {
  const auto start = group_leader_start_time(group);
  if (!start) return;
  char line[64];
  const int length =
      std::snprintf(line, sizeof line, "%lld %llu\n", static_cast<long long>(group), *start);
  std::lock_guard guard(tools_lock);
  if (tools_fd < 0) return;
  // One write per line, appended: a run killed mid-write loses that line only.
  [[maybe_unused]] ssize_t n = ::write(tools_fd, line, static_cast<size_t>(length));
}

bool claim_abandoned_run_directory(const fs::path& dir) {
  // lstat: a symlink named like a run directory is not ours to follow.
  struct stat info;
  if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
    return false;
  UniqueFd lock(::open((dir / kLockName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // A live run holds its lock until it exits; the kernel drops it when the
  // process dies in any way, SIGKILL included.
  if (!lock.valid() || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return false;
  kill_recorded_groups(dir);
  return true;
}

RunDirectory::RunDirectory() {
  const fs::path base = system_temp_directory();
  sweep_abandoned_run_directories(base);
  std::string pattern = (base / (std::string(kNewPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("create run directory", pattern, errno);
  const fs::path fresh = pattern;
  const fs::path lock = fresh / kLockName;
  // Owned here until the directory is in place; every failure below closes
  // them before it removes the directory.
  UniqueFd held(::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!held.valid() || ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    held.reset();
    remove_run_tree(fresh);
    fail("lock run directory", lock, err);
  }
  UniqueFd tools(::open((fresh / kToolsName).c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!tools.valid()) {
    const int err = errno;
    held.reset();
    remove_run_tree(fresh);
    fail("create", fresh / kToolsName, err);
  }
  path_ = base / (kRunPrefix + fresh.filename().string().substr(std::string(kNewPrefix).size()));
  if (::rename(fresh.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    tools.reset();
    held.reset();
    remove_run_tree(fresh);
    fail("rename run directory to", path_, err);
  }
  lock_fd_ = held.release();
  {
    std::lock_guard guard(tools_lock);
    tools_fd = tools.release();
  }
  set_active_run_directory(&path_);
}

RunDirectory::~RunDirectory() {
  remove();
}

void RunDirectory::remove() {
  std::lock_guard guard(remove_lock_);
  if (lock_fd_ < 0) return;
  set_active_run_directory(nullptr);
  {
    std::lock_guard guard(tools_lock);
    ::close(tools_fd);
    tools_fd = -1;
  }
  remove_run_tree(path_);
  ::close(lock_fd_);
  lock_fd_ = -1;
}

}  // namespace hook_chain
