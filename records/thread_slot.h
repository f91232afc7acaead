// A per-thread object that is never destroyed at thread exit: each thread
// gets its own T on first use, owned by a process-wide list. MinGW's
// thread_local destructors can run after the thread's storage is gone (a heap
// fault on every thread exit that leaves one behind), so the per-thread state
// of the runner lives here instead. A thread's T stays allocated after the
// thread ends; callers empty it when they are done with it. Thread-safe.
#pragma once

#include <list>
#include <mutex>

namespace hook_chain {

template <typename T>
T& thread_slot() {
  static std::mutex lock;
  static std::list<T> slots;  // a list: growing it moves no element
  thread_local T* mine = nullptr;
  if (mine == nullptr) {
    std::lock_guard guard(lock);
    mine = &slots.emplace_back();
  }
  return *mine;
}

}  // namespace hook_chain
