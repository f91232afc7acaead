// What run_directory.cc shares with the platform files: the sweep's skeleton
// lives once, each platform says whether a directory is an abandoned run's.
#pragma once

#include <filesystem>

namespace hook_chain {

inline constexpr const char* kRunPrefix = "hook_chain-run-";

// Whether `dir`, named like a run directory, is one of this user's whose run
// is gone (its lock free); if so, what that run left running is ended first,
// and the caller may remove the directory. Never follows a symlink.
bool claim_abandoned_run_directory(const std::filesystem::path& dir);

// Removing may race with a case thread still writing into a home when an
// interrupt comes, so a non-empty directory is tried again a few times.
void remove_run_tree(const std::filesystem::path& path);

// The open run directory, read by every case thread through sandbox_parent():
// set once it is locked, before the case threads start; cleared by remove().
void set_active_run_directory(const std::filesystem::path* path);

}  // namespace hook_chain
