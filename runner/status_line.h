// One live line at the bottom of a terminal while a run is under way: cases
// done of the total, failed so far, time elapsed, and the case that has been
// running longest. It appears only once the
// run has taken a second, is redrawn in place four times a second by a thread
// of its own, and is erased before anything else is written. The runner's
// report lock guards the stream: call clear() and update() holding it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

namespace hook_chain {

class StatusLine {
 public:
  // Starts the redraw thread; `report_lock` is the lock every writer of `out` holds.
  // `longest` names the longest-running case ("NAME (in hook-idle), 3.1 s"),
  // or returns empty; it is called with the report lock held.
  StatusLine(std::ostream& out, std::mutex& report_lock, size_t total,
             std::function<std::string()> longest = {});
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;
  ~StatusLine();  // stops the thread; the line must already be cleared (finish())

  // Erases the line, if shown, so the caller's text starts at a clean line.
  void clear();
  // Counts a finished case and redraws the line if it is shown.
  void update(bool failed);
  // Stops the redraw thread and erases the line. Call without the report lock.
  void finish();

 private:
  void draw();
  void redraw_loop();

  std::ostream& out_;
  std::mutex& report_lock_;
  const size_t total_;
  const std::function<std::string()> longest_;
  const std::chrono::steady_clock::time_point start_;
  size_t done_ = 0;
  size_t failed_ = 0;
  bool shown_ = false;

  std::mutex stop_lock_;
  std::condition_variable stop_signal_;
  bool stopping_ = false;
  std::thread redraw_;
};

}  // namespace hook_chain
