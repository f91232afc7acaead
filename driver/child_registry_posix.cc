#include <signal.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "driver/child_registry.h"

namespace hook_chain {
namespace {

// A mutex, not a lock-free list: this runs on a normal thread (never in a
// signal handler), and tracking costs far less than the spawn beside it.
std::mutex lock;
std::vector<ChildHandle> groups;
bool stopping = false;
std::atomic<TrackObserver> observer{nullptr};

}  // namespace

bool track_child(ChildHandle child) {
  {
    std::lock_guard guard(lock);
    if (stopping) return false;
    groups.push_back(child);
  }
  if (TrackObserver observe = observer.load()) observe(child);
  return true;
}

void untrack_child(ChildHandle child) {
  std::lock_guard guard(lock);
  auto it = std::find(groups.begin(), groups.end(), child);
  if (it != groups.end()) groups.erase(it);
}

size_t kill_tracked_children() {
  std::lock_guard guard(lock);
  stopping = true;
  // A tracked child is not reaped yet, so its group id cannot have been
  // handed to another process: the kill reaches only what the tool started.
  for (ChildHandle group : groups) ::killpg(static_cast<pid_t>(group), SIGKILL);
  return groups.size();
}

size_t tracked_children() {
  std::lock_guard guard(lock);
  return groups.size();
}

void observe_tracked_children(TrackObserver new_observer) {
  observer.store(new_observer);
}

}  // namespace hook_chain
