// The run directory: one directory per run in the temporary directory that
// holds every sandbox home of the run, with a lock file beside the homes
// (never inside one) held for as long as the run lives. Opening one first
// removes the run directories of earlier runs of the same user whose lock is
// free: runs killed outright, which could not clean up. Nothing else in the
// temporary directory is touched. run_main opens one before any case thread
// starts; while it is open, new sandbox homes are made inside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace hook_chain {

class RunDirectory {
 public:
  // Sweeps abandoned run directories, then creates and locks this run's.
  // Throws std::system_error naming the step and the path.
  RunDirectory();
  RunDirectory(const RunDirectory&) = delete;
  RunDirectory& operator=(const RunDirectory&) = delete;
  ~RunDirectory();  // remove()

  const std::filesystem::path& path() const { return path_; }

  // Removes the directory with every home still in it and releases the lock.
  // Safe to call from any thread, more than once; later homes go to the
  // temporary directory itself.
  void remove();

 private:
  std::filesystem::path path_;
  int lock_fd_ = -1;             // POSIX: the flock'd file
  void* lock_handle_ = nullptr;  // Windows: the lock file's handle
  std::mutex remove_lock_;
};

// Where a new sandbox home goes: the open run directory, or else the system
// temporary directory. Throws std::system_error when there is none.
std::filesystem::path sandbox_parent();

// Run directories of this user whose lock is free, removed; returns how many.
// Before a directory goes, every tool process group recorded in it that is
// still alive is killed (SIGKILL): a run killed outright leaves its tools
// running. RunDirectory() calls this; exposed for tests.
size_t sweep_abandoned_run_directories(const std::filesystem::path& temp_dir);

// Records a tool's process group (a ChildHandle) in the open run directory,
// so that a later run's sweep can kill the group if this run dies without
// cleaning up. On Linux the record is the group id and its leader's start
// time from /proc/<id>/stat, and the sweep kills a group only while a leader
// of that start time leads it, so an id the system has handed out again is
// never killed; where /proc cannot be read nothing is recorded. On Windows
// this does nothing: each tool's job object ends it with the suite. Call
// while the leader is not yet reaped; safe from any thread; nothing happens
// while no run directory is open.
void record_tool_group(std::int64_t group);

// The start time of process `pid` (clock ticks since boot, /proc/<pid>/stat)
// while it leads its own process group; nullopt otherwise or without /proc.
// Exposed for tests.
std::optional<unsigned long long> group_leader_start_time(std::int64_t pid);

}  // namespace hook_chain
