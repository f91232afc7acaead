/*
 * Reads and writes whole files through POSIX descriptors and reports failure in the return value:
 * nullopt, false, or a list that ends early. Both writers send their bytes through write_all and
 * count a failed close as a failed write. They differ in the target: replace_whole fills a new
 * file and renames it, while overwrite_existing truncates the file in place.
 */
#include "file_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "os/unique_fd.h"

namespace contrary_quarv {

namespace fs = std::filesystem;
using hook_chain::UniqueFd;

namespace {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // write may take fewer bytes than asked: if 4 of 10 are taken, the next round sends the last
    // 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::string> read_whole(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return data;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    data.append(buffer, static_cast<size_t>(n));
  }
}

bool replace_whole(const fs::path& file, std::string_view content) {
  fs::path part = file;
  // Appending to the name keeps the part file in the same directory, so the rename stays within
  // it.
  part += ".part." + std::to_string(::getpid());
  UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return false;
  if (!write_all(fd.get(), content) || fd.close() != 0 ||
      ::rename(part.c_str(), file.c_str()) != 0) {
    ::unlink(part.c_str());
    return false;
  }
  return true;
}

bool overwrite_existing(const fs::path& file, std::string_view content) {
  // Without O_CREAT a missing file makes the open fail.
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  return fd.valid() && write_all(fd.get(), content) && fd.close() == 0;
}

std::vector<fs::path> msg_files(const fs::path& inbox) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(inbox, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->path().extension() == ".msg" && it->is_regular_file(type_ec))
      files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

long long nanoseconds_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace contrary_quarv
