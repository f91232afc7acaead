// Every tool command still running, process-wide, so that an interrupt can
// kill them all from its own thread: run_child tracks each child from its
// start until it is reaped. Once kill_tracked_children() has run, a child
// started later is refused (track_child returns false) and its launcher
// kills it at once. All functions are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hook_chain {

// A running child as the platform names what to kill with it: on POSIX its
// process group id, on Windows the handle of the job object it runs in.
using ChildHandle = std::int64_t;

// Records a started child. False once the suite is stopping: kill it now.
[[nodiscard]] bool track_child(ChildHandle child);

// Forgets a child that was reaped.
void untrack_child(ChildHandle child);

// Kills every tracked child with everything it started, and refuses every
// later track_child. Returns how many were killed. Their launchers still
// reap them.
size_t kill_tracked_children();

// Whether kill_tracked_children() has run: the suite is stopping, and work
// that would only start more children (exploration's shrinking) ends now.
bool tracked_children_killed();

// Kills one child with everything it started (the platform's half of the
// above; killpg on POSIX, TerminateJobObject on Windows).
void kill_child_tree(ChildHandle child);

// Called with each child that track_child accepts, on the launching thread,
// before track_child returns; nullptr (the default) calls nothing. Set before
// the first child starts. run_main records each tool's process group in the
// run directory with it, for a later run to kill if this one dies unclean.
using TrackObserver = void (*)(ChildHandle child);
void observe_tracked_children(TrackObserver observer);

}  // namespace hook_chain
