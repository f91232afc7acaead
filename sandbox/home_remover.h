// Deferred removal of sandbox homes. Removing a home waits on the file
// system (on a disk mounted with online discard, most of what a case costs
// beyond its tool commands), and nothing a case checks needs the home gone at
// once. While a DeferredHomeRemoval lives, a dropped SandboxHome hands its
// directory to one background thread and the case goes on; finish() waits
// until every home handed over is gone. run_main holds one for the run, and
// the run directory's own removal catches any home still left when an
// interrupt ends the run early.
#pragma once

#include <filesystem>

namespace hook_chain {

class DeferredHomeRemoval {
 public:
  // At most one at a time in a process; constructed before the case
  // threads start.
  DeferredHomeRemoval();
  DeferredHomeRemoval(const DeferredHomeRemoval&) = delete;
  DeferredHomeRemoval& operator=(const DeferredHomeRemoval&) = delete;
  ~DeferredHomeRemoval();  // finish()

  // Removes every home handed over so far and stops the thread; homes
  // dropped afterwards are removed at once, on their own thread. Safe to call
  // more than once.
  void finish();
};

// Hands `home` to the removal thread; false when no removal is deferred and
// the caller must remove the home itself. Thread-safe.
bool remove_home_later(const std::filesystem::path& home);

}  // namespace hook_chain
