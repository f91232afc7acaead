// The few file operations every choice needs, none of which throws: a step
// beside the stand-in that cannot be done is left undone, and the stand-in
// still runs. Descriptors are close-on-exec and closed before returning.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace contrary_quarv {

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> read_whole(const std::filesystem::path& file);

// Writes `content` under a name of this process's beside `file` and renames
// it into place, so a reader sees the old file or the new one, never part.
bool replace_whole(const std::filesystem::path& file, std::string_view content);

// Rewrites a file that exists, and only then: a marker another process has
// removed meanwhile stays removed.
bool overwrite_existing(const std::filesystem::path& file, std::string_view content);

// The regular files of `inbox` whose name ends in ".msg", in name order
// (the names start with the time they were written).
std::vector<std::filesystem::path> msg_files(const std::filesystem::path& inbox);

// The wall clock in nanoseconds since 1970, as inbox file names start.
long long nanoseconds_now();

}  // namespace contrary_quarv
