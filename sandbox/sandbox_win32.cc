// The sandbox's file-system calls on Windows, through the wide API: handles
// are never inheritable (the launch names the only ones a child gets), and
// removal first clears the read-only attribute, which on Windows, unlike
// POSIX modes, stops even the owner from deleting a file.
#include <windows.h>

#include <random>
#include <system_error>
#include <utility>

#include "os/unique_handle.h"
#include "os/wide.h"
#include "os/windows_errno.h"
#include "sandbox/sandbox.h"
#include "sandbox/sandbox_platform.h"

namespace hook_chain {
namespace fs = std::filesystem;

namespace {

// generic_category expects errno values, so the Windows error code is translated first.
[[noreturn]] void fail(const std::string& step, const fs::path& path, DWORD error) {
  throw std::system_error(windows_errno(error), std::generic_category(),
                          step + " " + from_wide(path.wstring()));
}

}  // namespace

fs::path system_temp_directory() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, buffer);
  // On success the length leaves out the terminator; 0 means failure, and a value above MAX_PATH
  // is the size a larger buffer would need, with no usable path in this one.
  if (length == 0 || length > MAX_PATH)
    throw std::system_error(windows_errno(::GetLastError()), std::generic_category(),
                            "find the temporary directory (check TMP and TEMP)");
  return fs::path(std::wstring(buffer, length));
}

fs::path create_unique_directory(const fs::path& parent, std::string_view prefix) {
  // CreateDirectoryW fails on an existing name, so a name is ours once it
  // succeeds; a clash only means drawing again.
  std::random_device seed;
  // One random word fills the upper 32 bits and another the lower, with the process id mixed into
  // the lower half so that processes differ even if their random words agree.
  std::mt19937_64 draw(static_cast<uint64_t>(seed()) << 32 ^ seed() ^ ::GetCurrentProcessId());
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Ten digits out of 36 give about 3.7e15 names, so clashes are rare. Only a clash is worth
  // another draw; an error such as a missing parent would come back each time and is reported at
  // once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 10; ++i) name += kDigits[draw() % 36];
    const fs::path candidate = parent / fs::u8path(name);
    if (::CreateDirectoryW(candidate.c_str(), nullptr)) return candidate;
    const DWORD error = ::GetLastError();
    if (error != ERROR_ALREADY_EXISTS) fail("create sandbox home", candidate, error);
  }
  // The '*' in the message stands for the random tail, since no single candidate is to blame.
  fail("create sandbox home", parent / fs::u8path(std::string(prefix) + "*"), ERROR_ALREADY_EXISTS);
}

void remove_tree(const fs::path& path) noexcept {
  std::error_code ec;
  // remove_all returns the largest uintmax_t on error. A path that does not exist counts as 0
  // removed without an error, so it also returns here.
  if (fs::remove_all(path, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
  // Something refused: clear read-only everywhere and try once more.
  for (auto it = fs::recursive_directory_iterator(path, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Only the read-only bit is cleared and the others stay: 0x21 becomes 0x20. An entry whose
    // attributes cannot be read is passed over.
    const DWORD attributes = ::GetFileAttributesW(it->path().c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
      ::SetFileAttributesW(it->path().c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  // The iterator visits what lies below `path` but not `path` itself, so the root needs its own
  // turn. The last removal is tried even if the walk stopped early on an error.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
    ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  fs::remove_all(path, ec);
}

std::uint32_t current_process_id() {
  return ::GetCurrentProcessId();
}

// While the file is being written others may open it to read or delete it, but a second writer is
// refused.
void write_file(const fs::path& path, std::string_view content) {
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                  nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) fail("write", path, ::GetLastError());
  size_t done = 0;
  while (done < content.size()) {
    // WriteFile takes a 32-bit length, so the size is capped before the cast; 2.5 MiB goes out as
    // 1, 1 and 0.5 MiB.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - done, 1 << 20));
    DWORD n = 0;
    if (!::WriteFile(file.get(), content.data() + done, chunk, &n, nullptr))
      fail("write", path, ::GetLastError());
    done += n;
  }
  // Closed explicitly so that a failure at this point still reaches the caller.
  if (!file.close()) fail("write", path, ::GetLastError());
}

std::string read_file(const fs::path& path) {
  // Sharing everything lets the read succeed while another process has the file open for writing,
  // provided that process shares reading.
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) fail("read", path, ::GetLastError());
  std::string content;
  char buffer[16384];
  DWORD n = 0;
  for (;;) {
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr))
      fail("read", path, ::GetLastError());
    // A successful read of 0 bytes is the end of the file.
    if (n == 0) break;
    content.append(buffer, n);
  }
  return content;
}

bool path_exists(const fs::path& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace hook_chain
