// The tool's file and stream primitives on Windows. The standard streams stay
// C runtime descriptors, switched to binary so no CR is added or dropped;
// files go through the wide API, with errors turned into errno values so
// messages read as on POSIX.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "os/unique_handle.h"
#include "os/wide.h"
#include "os/windows_errno.h"
#include "standin/diagnostic.h"
#include "standin/file_io.h"

namespace quarv {
namespace {

using hook_chain::UniqueHandle;

using hook_chain::from_wide;
using hook_chain::windows_errno;

std::string name_of(const std::filesystem::path& file) {
  return from_wide(file.wstring());
}

// Readers share delete access, so a writer can rename a new file over one
// that is being read, as on POSIX.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool is_absent(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

}  // namespace

void reserve_standard_descriptors() {
  // A stream the parent did not give has no valid handle; the C runtime then
  // fails reads and writes on it, which is the POSIX behaviour kept here.
  // Text mode would turn "\n" into "\r\n" on output and drop "\r" on input.
  for (int fd = 0; fd <= 2; ++fd) ::_setmode(fd, _O_BINARY);
}

StreamContents read_stream(int fd, std::size_t limit) {
  StreamContents contents;
  char buffer[65536];
  for (;;) {
    int n = ::_read(fd, buffer, sizeof buffer);
    if (n == 0) return contents;
    if (n < 0) {
      // A pipe whose writer is gone is end of file.
      if (errno == EPIPE) return contents;
      throw Failure(with_reason("cannot read stdin", errno));
    }
    std::size_t room = limit - contents.data.size();
    if (static_cast<std::size_t>(n) > room) contents.over_limit = true;
    contents.data.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  }
}

int write_fully(int fd, std::string_view data) {
  while (!data.empty()) {
    const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(data.size(), 1 << 20));
    int n = ::_write(fd, data.data(), chunk);
    if (n < 0) return errno;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::optional<std::string> read_file_if_present(const std::filesystem::path& file,
                                                std::size_t limit) {
  UniqueHandle handle(::CreateFileW(file.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle.valid()) {
    const DWORD error = ::GetLastError();
    if (is_absent(error)) return std::nullopt;
    throw Failure(with_reason("cannot open " + name_of(file), windows_errno(error)));
  }
  std::string contents;
  char buffer[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(handle.get(), buffer, sizeof buffer, &n, nullptr))
      throw Failure(with_reason("cannot read " + name_of(file), windows_errno(::GetLastError())));
    if (n == 0) return contents;
    if (contents.size() + n > limit)
      throw Failure(name_of(file) + " is larger than " + std::to_string(limit) + " bytes");
    contents.append(buffer, n);
  }
}

namespace {

// INVALID_FILE_ATTRIBUTES when absent; throws when that cannot be told.
DWORD attributes_of(const std::filesystem::path& file) {
  const DWORD attributes = ::GetFileAttributesW(file.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) return attributes;
  const DWORD error = ::GetLastError();
  if (is_absent(error)) return INVALID_FILE_ATTRIBUTES;
  throw Failure(with_reason("cannot look at " + name_of(file), windows_errno(error)));
}

}  // namespace

bool path_exists(const std::filesystem::path& file) {
  return attributes_of(file) != INVALID_FILE_ATTRIBUTES;
}

bool regular_file_exists(const std::filesystem::path& file) {
  const DWORD attributes = attributes_of(file);
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

void create_marker(const std::filesystem::path& file) {
  UniqueHandle handle(::CreateFileW(file.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle.valid())
    throw Failure(with_reason("cannot create " + name_of(file), windows_errno(::GetLastError())));
}

void remove_marker(const std::filesystem::path& file) {
  if (!::DeleteFileW(file.c_str())) {
    const DWORD error = ::GetLastError();
    if (!is_absent(error))
      throw Failure(with_reason("cannot remove " + name_of(file), windows_errno(error)));
  }
}

void replace_file_atomically(const std::filesystem::path& file, std::string_view content) {
  std::filesystem::path temporary = file;
  temporary += L".tmp." + std::to_wstring(::GetCurrentProcessId());
  DWORD error = 0;
  {
    UniqueHandle handle(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid())
      throw Failure(
          with_reason("cannot create " + name_of(temporary), windows_errno(::GetLastError())));
    while (!content.empty() && error == 0) {
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1 << 20));
      if (!::WriteFile(handle.get(), content.data(), chunk, &n, nullptr)) error = ::GetLastError();
      content.remove_prefix(n);
    }
    if (!handle.close() && error == 0) error = ::GetLastError();
  }
  // MoveFileExW replaces the target in one step (POSIX rename's promise), but
  // unlike rename it fails while another process has the target open without
  // delete sharing: a reader of another tool build, or a virus scanner. Such
  // holds are brief, so the move is retried for a while; a hook has a minute.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (error == 0) {
    if (::MoveFileExW(temporary.c_str(), file.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return;
    const DWORD move_error = ::GetLastError();
    if ((move_error != ERROR_ACCESS_DENIED && move_error != ERROR_SHARING_VIOLATION) ||
        std::chrono::steady_clock::now() >= give_up) {
      error = move_error;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::DeleteFileW(temporary.c_str());
  throw Failure(with_reason("cannot write " + name_of(file), windows_errno(error)));
}

}  // namespace quarv
