// Markers with something in them, and an .idle-ready hook-idle leaves as it
// found it. The stand-in raises empty markers and only their existence is
// the promise; what a marker holds, and when it was last written, is the
// tool's own affair. Nothing here creates a marker that is not there: one
// another process removed meanwhile stays removed.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

namespace contrary_quarv {

// Creates the marker when it is not there; whether it is there now.
bool raise_marker(const std::filesystem::path& marker);

// Which file a marker was, to tell afterwards whether it was raised anew.
struct MarkerSeen {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
};
MarkerSeen look_at_marker(const std::filesystem::path& marker);

// "raised at <UTC time> by quarv <command> (pid N)".
std::string marker_text(const std::string& command);

// Writes `text` into the marker when it exists now; with `before`, only when
// it is another file than the one seen then (this command raised it).
void fill_marker(const std::filesystem::path& marker, const std::string& text,
                 const std::optional<MarkerSeen>& before = std::nullopt);

// A file's content and times as they were.
struct KeptFile {
  std::string content;
  struct timespec accessed = {};
  struct timespec modified = {};
};
std::optional<KeptFile> keep_file(const std::filesystem::path& file);

// Puts the content and times back, when the file still exists.
void restore_file(const std::filesystem::path& file, const KeptFile& kept);

}  // namespace contrary_quarv
