// A fixed set of threads that run a batch of tasks at once: task i of a
// batch runs on thread i % size(), the calling thread being thread 0, so a
// batch of two or more is spread over that many threads whatever the timing.
// The threads live as long as the pool: per-thread state (a case's record of
// commands) is made once a thread, not once a batch. run() is called from
// one thread at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace hook_chain::explore {

class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned size() const { return static_cast<unsigned>(workers_.size()) + 1; }

  // Runs task(0) ... task(count - 1) and returns when all have ended; the
  // first exception a task threw is rethrown here, after the others ended.
  void run(size_t count, const std::function<void(size_t)>& task);

 private:
  void work(unsigned self);
  // The tasks of the batch that thread `self` runs.
  void run_share(unsigned self);

  std::mutex lock_;
  std::condition_variable start_, done_;
  const std::function<void(size_t)>* task_ = nullptr;
  size_t count_ = 0;
  unsigned long long batch_ = 0;  // how many batches have started
  unsigned busy_ = 0;             // workers not yet done with this batch
  bool closing_ = false;
  std::exception_ptr error_;
  std::vector<std::thread> workers_;
};

}  // namespace hook_chain::explore
