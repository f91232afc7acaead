/*
 * Runs each batch as fixed shares: run() sets the batch's fields under lock_, wakes the workers,
 * does share 0 itself, then sleeps until busy_ falls to 0. A worker sleeps until batch_ differs
 * from the number it last saw, so it joins each batch once. Shares read task_ and count_ without
 * the lock, since run() changes them only while no worker is busy.
 */
#include "explore/worker_pool.h"

#include <algorithm>
#include <utility>

namespace hook_chain::explore {

WorkerPool::WorkerPool(unsigned threads) {
  for (unsigned self = 1; self < std::max(1u, threads); ++self)
    workers_.emplace_back([this, self] { work(self); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard guard(lock_);
    closing_ = true;
  }
  start_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void WorkerPool::run_share(unsigned self) {
  for (size_t i = self; i < count_; i += size()) {
    try {
      (*task_)(i);
    } catch (...) {
      // Threads may fail together; the lock lets one exception in, and the share goes on.
      std::lock_guard guard(lock_);
      if (!error_) error_ = std::current_exception();
    }
  }
}

void WorkerPool::work(unsigned self) {
  unsigned long long seen = 0;
  for (;;) {
    {
      std::unique_lock guard(lock_);
      start_.wait(guard, [&] { return closing_ || batch_ != seen; });
      if (closing_) return;
      seen = batch_;
    }
    run_share(self);
    {
      std::lock_guard guard(lock_);
      if (--busy_ == 0) done_.notify_one();
    }
  }
}

void WorkerPool::run(size_t count, const std::function<void(size_t)>& task) {
  {
    std::lock_guard guard(lock_);
    task_ = &task;
    count_ = count;
    busy_ = static_cast<unsigned>(workers_.size());
    error_ = nullptr;
    ++batch_;
  }
  start_.notify_all();
  run_share(0);
  std::exception_ptr error;
  {
    std::unique_lock guard(lock_);
    done_.wait(guard, [&] { return busy_ == 0; });
    task_ = nullptr;
    error = std::exchange(error_, nullptr);
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace hook_chain::explore
