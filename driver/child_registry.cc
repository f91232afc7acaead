#include "driver/child_registry.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace hook_chain {
namespace {

// A mutex, not a lock-free list: this runs on normal threads (never in a
// signal handler; on Windows the console control handler's own thread), and
// tracking costs far less than the launch beside it.
std::mutex lock;
std::vector<ChildHandle> children;
bool stopping = false;
std::atomic<TrackObserver> observer{nullptr};

}  // namespace

bool track_child(ChildHandle child) {
  {
    std::lock_guard guard(lock);
    if (stopping) return false;
    children.push_back(child);
  }
  if (TrackObserver observe = observer.load()) observe(child);
  return true;
}

void untrack_child(ChildHandle child) {
  std::lock_guard guard(lock);
  auto it = std::find(children.begin(), children.end(), child);
  if (it != children.end()) children.erase(it);
}

size_t kill_tracked_children() {
  std::lock_guard guard(lock);
  stopping = true;
  // A tracked child is not untracked before its launcher has reaped it, so
  // its handle still names it: the kill reaches only what the tool started.
  for (ChildHandle child : children) kill_child_tree(child);
  return children.size();
}

bool tracked_children_killed() {
  std::lock_guard guard(lock);
  return stopping;
}

void observe_tracked_children(TrackObserver new_observer) {
  observer.store(new_observer);
}

}  // namespace hook_chain
