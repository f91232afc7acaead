// The tool's file and stream primitives, one source per platform
// (file_io_posix.cc, file_io_win32.cc). Every descriptor or handle is owned by
// a scope that closes it and never passes to a child; failures throw Failure
// naming the path and the system's reason (as an errno text on every platform).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarv {

// Puts /dev/null, opened read-only, on whichever of descriptors 0-2 is closed,
// so no file the tool opens later lands there. A closed stdout thus keeps
// failing every write (EBADF) instead of silently writing into some file.
void reserve_standard_descriptors();

struct StreamContents {
  std::string data;
  bool over_limit = false;  // input went past the limit; `data` holds only the first part
};

// Reads `fd` (stdin, as errors say) to end of file, keeping at most `limit` bytes. Input past the
// limit is still read and dropped, so the writer never meets a closed pipe.
StreamContents read_stream(int fd, std::size_t limit);

// Writes all of `data`; returns 0, or the errno of the write that failed.
int write_fully(int fd, std::string_view data);

// The file's contents, or nullopt when it does not exist. Throws on any other
// failure, including a file larger than `limit`.
std::optional<std::string> read_file_if_present(const std::filesystem::path& file,
                                                std::size_t limit);

// Whether anything (file, directory, ...) exists at `file`. Throws when that
// cannot be told (e.g. EACCES on the directory).
bool path_exists(const std::filesystem::path& file);
bool regular_file_exists(const std::filesystem::path& file);

// Zero-length marker files: only their existence matters.
void create_marker(const std::filesystem::path& file);
void remove_marker(const std::filesystem::path& file);  // already absent is fine

// Replaces `file` with `content` by writing a sibling temporary file and
// renaming it over `file`, so a reader sees either the old or the new file.
void replace_file_atomically(const std::filesystem::path& file, std::string_view content);

}  // namespace quarv
