// The sandbox's file-system calls on POSIX: every descriptor opened
// O_CLOEXEC, so no file of one case reaches another case's tool.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "os/unique_fd.h"
#include "sandbox/sandbox.h"
#include "sandbox/sandbox_platform.h"

namespace hook_chain {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& step, const fs::path& path, int err) {
  throw std::system_error(err, std::generic_category(), step + " " + path.string());
}

}  // namespace

fs::path system_temp_directory() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) throw std::system_error(ec, "find the temporary directory (check TMPDIR)");
  return base;
}

// mkdtemp picks the name and creates the directory in one step, so two callers cannot get the same
// one. It overwrites the XXXXXX inside `pattern`, which is why the string returned is the real
// name.
fs::path create_unique_directory(const fs::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("create sandbox home", pattern, errno);
  return pattern;
}

// Modes do not stop the owner from unlinking: a read-only file goes with its
// writable directory.
void remove_tree(const fs::path& path) noexcept {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

void write_file(const fs::path& path, std::string_view content) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) fail("write", path, errno);
  // write may take fewer bytes than offered, so `done` marks where the next call resumes: if 4096
  // of 10000 bytes go out, 5904 remain. An interrupted call wrote nothing and is repeated from the
  // same place. Empty content skips the loop and leaves the empty file that write_marker wants.
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  // Closed by hand because some file systems report a failed write only at close, and a destructor
  // could not pass that on.
  if (fd.close() != 0) fail("write", path, errno);
}

std::string read_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) fail("read", path, errno);
  std::string content;
  char buffer[16384];
  for (;;) {
    // Only the `n` bytes just read are appended, zero bytes included; a result of 0 is the end of
    // the file.
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      fail("read", path, errno);
    }
  }
  return content;
}

bool path_exists(const fs::path& path) {
  struct stat info;
  // stat follows symlinks, so a link whose target is gone counts as absent.
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace hook_chain
