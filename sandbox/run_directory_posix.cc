#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

#include "sandbox/run_directory.h"

namespace hook_chain {
namespace fs = std::filesystem;

namespace {

constexpr const char* kRunPrefix = "hook_chain-run-";
// A run directory is built under this prefix and renamed to kRunPrefix once
// its lock is held, so a sweeping run never sees one between creation and
// locking, when its lock would look free.
constexpr const char* kNewPrefix = "hook_chain-new-";
constexpr const char* kLockName = ".lock";

// The open run directory, read by every case thread. Set before the case
// threads start, cleared by remove().
std::atomic<const fs::path*> active{nullptr};

[[noreturn]] void fail(const std::string& step, const fs::path& path, int err) {
  throw std::system_error(err, std::generic_category(), step + " " + path.string());
}

fs::path temp_directory() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) throw std::system_error(ec, "find the temporary directory (check TMPDIR)");
  return base;
}

// Removing may race with a case thread still writing into a home when an
// interrupt comes, so a non-empty directory is tried again a few times.
void remove_tree(const fs::path& path) {
  std::error_code ec;
  for (int attempt = 0; attempt < 5; ++attempt) {
    fs::remove_all(path, ec);
    if (!ec) return;
  }
}

}  // namespace

size_t sweep_abandoned_run_directories(const fs::path& temp_dir) {
  size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(temp_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    if (dir.filename().string().rfind(kRunPrefix, 0) != 0) continue;
    // lstat: a symlink named like a run directory is not ours to follow.
    struct stat info;
    if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
      continue;
    const int fd = ::open((dir / kLockName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // A live run holds its lock until it exits; the kernel drops it when the
    // process dies in any way, SIGKILL included.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      remove_tree(dir);
      ++removed;
    }
    ::close(fd);
  }
  return removed;
}

RunDirectory::RunDirectory() {
  const fs::path base = temp_directory();
  sweep_abandoned_run_directories(base);
  std::string pattern = (base / (std::string(kNewPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("create run directory", pattern, errno);
  const fs::path fresh = pattern;
  const fs::path lock = fresh / kLockName;
  lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (lock_fd_ >= 0) ::close(lock_fd_);
    remove_tree(fresh);
    fail("lock run directory", lock, err);
  }
  path_ = base / (kRunPrefix + fresh.filename().string().substr(std::string(kNewPrefix).size()));
  if (::rename(fresh.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    ::close(lock_fd_);
    remove_tree(fresh);
    fail("rename run directory to", path_, err);
  }
  active.store(&path_);
}

RunDirectory::~RunDirectory() {
  remove();
}

void RunDirectory::remove() {
  std::lock_guard guard(remove_lock_);
  if (lock_fd_ < 0) return;
  active.store(nullptr);
  remove_tree(path_);
  ::close(lock_fd_);
  lock_fd_ = -1;
}

fs::path sandbox_parent() {
  const fs::path* run = active.load();
  return run != nullptr ? *run : temp_directory();
}

}  // namespace hook_chain
