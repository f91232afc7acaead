/*
 * Raises marker files, recognises them again by device and inode, and writes text into ones that
 * exist. A caller that wants to fill just the markers raised since some moment calls
 * look_at_marker at that moment and hands the result to fill_marker later. keep_file and
 * restore_file form a similar pair around a step that may change a file.
 */
#include "markers.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include "file_util.h"
#include "os/unique_fd.h"

namespace contrary_quarv {

namespace fs = std::filesystem;

bool raise_marker(const fs::path& marker) {
  // Without O_TRUNC, a marker that is already there keeps its content.
  hook_chain::UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  return fd.valid();
}

MarkerSeen look_at_marker(const fs::path& marker) {
  struct stat info;
  if (::stat(marker.c_str(), &info) != 0) return {};
  return {true, info.st_dev, info.st_ino};
}

std::string marker_text(const std::string& command) {
  const std::time_t now = std::time(nullptr);
  std::tm utc;
  char when[32] = "";
  if (::gmtime_r(&now, &utc) != nullptr)
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string("raised at ") + when + " by quarv " + command + " (pid " +
         std::to_string(::getpid()) + ")\n";
}

void fill_marker(const fs::path& marker, const std::string& text,
                 const std::optional<MarkerSeen>& before) {
  const MarkerSeen now = look_at_marker(marker);
  if (!now.exists) return;
  if (before && before->exists && before->device == now.device && before->inode == now.inode)
    return;
  overwrite_existing(marker, text);
}

std::optional<KeptFile> keep_file(const fs::path& file) {
  struct stat info;
  // The times are taken before the read, which may itself move the access time.
  if (::stat(file.c_str(), &info) != 0) return std::nullopt;
  std::optional<std::string> content = read_whole(file);
  if (!content) return std::nullopt;
  return KeptFile{std::move(*content), info.st_atim, info.st_mtim};
}

void restore_file(const fs::path& file, const KeptFile& kept) {
  const std::optional<std::string> now = read_whole(file);
  if (!now) return;
  if (*now != kept.content && !overwrite_existing(file, kept.content)) return;
  // The times go last, because the read and the write above can change them.
  const struct timespec times[2] = {kept.accessed, kept.modified};
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

}  // namespace contrary_quarv
