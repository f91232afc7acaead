#include <windows.h>

#include <string>
#include <system_error>

#include "os/windows_errno.h"
#include "sandbox/run_directory.h"
#include "sandbox/run_directory_platform.h"
#include "sandbox/sandbox_platform.h"
#include "text/path_text.h"

namespace hook_chain {
namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* kLockName = L".lock";

// The lock is the file itself, opened with no sharing: nobody else can open
// it while the run lives, and Windows closes it when the process dies in any
// way. CREATE_NEW makes creating and holding it one step, so a sweeping run
// never sees it free in between.
HANDLE open_lock(const fs::path& file, DWORD disposition) {
  return ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

}  // namespace

// %TEMP% is per user on Windows, so every run directory there is this user's.
bool claim_abandoned_run_directory(const fs::path& dir) {
  std::error_code kind;
  const fs::file_status status = fs::symlink_status(dir, kind);
  if (kind || !fs::is_directory(status)) return false;
  const HANDLE lock = open_lock(dir / kLockName, OPEN_EXISTING);
  if (lock == INVALID_HANDLE_VALUE) return false;  // held by a live run, or not a run directory
  ::CloseHandle(lock);
  // Each tool's job object ended it with the run that started it.
  return true;
}

RunDirectory::RunDirectory() {
  const fs::path base = system_temp_directory();
  sweep_abandoned_run_directories(base);
  path_ = create_unique_directory(base, kRunPrefix);
  const HANDLE lock = open_lock(path_ / kLockName, CREATE_NEW);
  if (lock == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    remove_tree(path_);
    throw std::system_error(windows_errno(error), std::generic_category(),
                            "lock run directory " + utf8_path(path_ / kLockName));
  }
  lock_handle_ = lock;
  set_active_run_directory(&path_);
}

RunDirectory::~RunDirectory() {
  remove();
}

void RunDirectory::remove() {
  std::lock_guard guard(remove_lock_);
  if (lock_handle_ == nullptr) return;
  set_active_run_directory(nullptr);
  // An open file keeps its directory from going: the lock goes first.
  ::CloseHandle(static_cast<HANDLE>(lock_handle_));
  lock_handle_ = nullptr;
  remove_run_tree(path_);
}

// Each tool runs in a job object that ends it when the suite's last handle to
// the job closes, however the suite dies: there is nothing to record.
void record_tool_group(std::int64_t) {}

std::optional<unsigned long long> group_leader_start_time(std::int64_t) {
  return std::nullopt;
}

}  // namespace hook_chain
