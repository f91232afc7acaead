#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "driver/child_registry.h"

namespace hook_chain {
namespace {

// A mutex, not a lock-free list: this runs on normal threads (the console
// control handler included), and tracking costs far less than the launch.
std::mutex lock;
std::vector<ChildHandle> jobs;
bool stopping = false;
std::atomic<TrackObserver> observer{nullptr};

}  // namespace

bool track_child(ChildHandle child) {
  {
    std::lock_guard guard(lock);
    if (stopping) return false;
    jobs.push_back(child);
  }
  if (TrackObserver observe = observer.load()) observe(child);
  return true;
}

void untrack_child(ChildHandle child) {
  std::lock_guard guard(lock);
  auto it = std::find(jobs.begin(), jobs.end(), child);
  if (it != jobs.end()) jobs.erase(it);
}

size_t kill_tracked_children() {
  std::lock_guard guard(lock);
  stopping = true;
  // A tracked job's handle stays open until its launcher untracks it, so it
  // still names that job: terminating it reaches only what the tool started.
  for (ChildHandle job : jobs) ::TerminateJobObject(reinterpret_cast<HANDLE>(job), 1);
  return jobs.size();
}

size_t tracked_children() {
  std::lock_guard guard(lock);
  return jobs.size();
}

void observe_tracked_children(TrackObserver new_observer) {
  observer.store(new_observer);
}

}  // namespace hook_chain
