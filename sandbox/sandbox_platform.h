// What the sandbox needs from the operating system beyond std::filesystem:
// a fresh uniquely named directory, removal that also takes files the tool
// left read-only, and the process id. One source per platform implements it
// (sandbox_posix.cc, sandbox_win32.cc). Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace hook_chain {

// The system temporary directory (TMPDIR; TMP and TEMP on Windows).
// Throws std::system_error saying which setting to check.
std::filesystem::path system_temp_directory();

// A new, empty directory of its own under `parent`, named `prefix` and a
// random tail. Throws std::system_error naming the step.
std::filesystem::path create_unique_directory(const std::filesystem::path& parent,
                                              std::string_view prefix);

// Removes the tree, ignoring failures: it runs in destructors.
void remove_tree(const std::filesystem::path& path) noexcept;

std::uint32_t current_process_id();

}  // namespace hook_chain
