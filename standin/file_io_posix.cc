/*
 * Wraps POSIX calls for descriptors, streams, marker files and whole-file replacement. Reads,
 * writes and opens made through the helper start again when a signal interrupts them, so callers
 * see only lasting errors. Most failures leave as Failure carrying the errno text, but write_fully
 * returns the errno instead, which lets replace_file_atomically remove its temporary file before
 * throwing. The code keeps no state between calls.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "os/unique_fd.h"
#include "standin/diagnostic.h"
#include "standin/file_io.h"

namespace quarv {
namespace {

using hook_chain::UniqueFd;

// The flag added here closes the descriptor on exec. The mode matters only when O_CREAT is among
// the flags.
int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

void reserve_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Only EBADF means the slot is free; an open descriptor is left as it is.
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open() returns the lowest free descriptor, which is `fd` itself here as
    // the lower ones are already taken. No O_CLOEXEC: it stands in for a
    // standard stream.
    int placeholder = ::open("/dev/null", O_RDONLY);
    if (placeholder >= 0 && placeholder != fd) ::close(placeholder);
  }
}

StreamContents read_stream(int fd, std::size_t limit) {
  StreamContents contents;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return contents;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Failure(with_reason("cannot read stdin", errno));
    }
    // Cannot wrap below zero, because the append never takes more than the room left. With a limit
    // of 100000 and two full reads of 65536, the second finds room for 34464, keeps that many and
    // sets over_limit. Input of exactly the limit does not set it.
    std::size_t room = limit - contents.data.size();
    if (static_cast<std::size_t>(n) > room) contents.over_limit = true;
    contents.data.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  }
}

int write_fully(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take only part of the data, so the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::optional<std::string> read_file_if_present(const std::filesystem::path& file,
                                                std::size_t limit) {
  UniqueFd fd(open_retrying(file.c_str(), O_RDONLY));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    throw Failure(with_reason("cannot open " + file.string(), errno));
  }
  std::string contents;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return contents;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Failure(with_reason("cannot read " + file.string(), errno));
    }
    // Checked before appending, so contents never outgrow the limit; a file of exactly that size
    // passes.
    if (contents.size() + static_cast<std::size_t>(n) > limit)
      throw Failure(file.string() + " is larger than " + std::to_string(limit) + " bytes");
    contents.append(buffer, static_cast<std::size_t>(n));
  }
}

bool path_exists(const std::filesystem::path& file) {
  struct stat info;
  // stat follows symbolic links, so a link whose target is missing counts as absent.
  if (::stat(file.c_str(), &info) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw Failure(with_reason("cannot look at " + file.string(), errno));
}

bool regular_file_exists(const std::filesystem::path& file) {
  struct stat info;
  if (::stat(file.c_str(), &info) == 0) return S_ISREG(info.st_mode);
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw Failure(with_reason("cannot look at " + file.string(), errno));
}

void create_marker(const std::filesystem::path& file) {
  // Without O_EXCL or O_TRUNC, a marker that is already there counts as success and is left
  // unchanged.
  UniqueFd fd(open_retrying(file.c_str(), O_WRONLY | O_CREAT, 0644));
  if (!fd.valid()) throw Failure(with_reason("cannot create " + file.string(), errno));
}

void remove_marker(const std::filesystem::path& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    throw Failure(with_reason("cannot remove " + file.string(), errno));
}

void replace_file_atomically(const std::filesystem::path& file, std::string_view content) {
  // One writer process uses one name, so no O_EXCL: a name left by a crashed
  // process with a reused pid is simply overwritten.
  std::filesystem::path temporary = file;
  // Appending to the full path keeps the temporary file in the same directory, since rename cannot
  // cross file systems. For process 4242, "state" becomes "state.tmp.4242".
  temporary += ".tmp." + std::to_string(::getpid());
  UniqueFd fd(open_retrying(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!fd.valid()) throw Failure(with_reason("cannot create " + temporary.string(), errno));
  int error = write_fully(fd.get(), content);
  // Closed before the rename because close can still report a failed write; the old file then
  // stays in place.
  if (error == 0 && fd.close() != 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), file.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    // Uses the saved error, as unlink may have changed errno.
    throw Failure(with_reason("cannot write " + file.string(), error));
  }
}

}  // namespace quarv
