// Turns SIGINT, SIGTERM and SIGHUP (Ctrl-C and their kin elsewhere) into an
// orderly stop: a watcher thread takes the signal and calls `on_interrupt` on
// its own thread, once. A second signal ends the process at once with 128 +
// its number. One watch at a time, made before any other thread of the
// process starts (on POSIX the signals stay blocked in every thread made
// after it); dropping it restores the previous handlers.
#pragma once

#include <functional>
#include <thread>

namespace hook_chain {

class InterruptWatch {
 public:
  explicit InterruptWatch(std::function<void(int signal)> on_interrupt);
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  ~InterruptWatch();

 private:
  std::function<void(int)> on_interrupt_;
  std::thread watcher_;
};

}  // namespace hook_chain
