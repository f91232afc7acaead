// What the sandbox needs from the operating system beyond std::filesystem:
// a fresh uniquely named directory, removal that also takes files the tool
// left read-only, and the process id. One source per platform implements it
// (sandbox_posix.cc, sandbox_win32.cc). Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>

namespace hook_chain {

// A new, empty directory of its own under the system temporary directory.
// Throws std::system_error naming the step.
std::filesystem::path create_unique_temp_directory();

// Removes the tree, ignoring failures: it runs in destructors.
void remove_tree(const std::filesystem::path& path) noexcept;

std::uint32_t current_process_id();

}  // namespace hook_chain
