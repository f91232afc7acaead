// Sandbox homes removed and made off the cases' path. Removing a home waits
// on the file system (on a disk mounted with online discard, most of what a
// case costs beyond its tool commands), and making one costs a few file
// creations; nothing a case checks depends on when either happens. While a
// DeferredHomeRemoval lives, one background thread removes the homes dropped
// SandboxHomes hand it, and keeps one fresh home (the host's files in place,
// as setup_home makes it) ready for the next setup_home; finish() waits until
// every home handed over, and the spare, is gone. run_main holds one for the
// run, and the run directory's own removal catches any home still left when
// an interrupt ends the run early.
#pragma once

#include <filesystem>
#include <optional>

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

// Hands `home` to the removal thread; false when no removal is deferred, or
// the thread already has a few homes to remove, and the caller must remove
// the home itself. Thread-safe.
bool remove_home_later(const std::filesystem::path& home);

// The spare home, now the caller's to own, and asks for the next one; nullopt
// when there is none yet (the first call starts the thread) or nothing is
// deferred. Thread-safe.
std::optional<std::filesystem::path> take_spare_home();

// A new home under sandbox_parent() with the host's files, as setup_home
// makes it (defined in sandbox.cc). Throws std::system_error.
std::filesystem::path make_host_home();

}  // namespace hook_chain
