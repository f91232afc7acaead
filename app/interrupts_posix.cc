#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "app/interrupts.h"

namespace hook_chain {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The signals stay blocked in every thread and the watcher takes them with
// sigwait(): no handler runs on a case thread, no call there ever returns
// EINTR, and nothing depends on how a runtime (a sanitizer's, say) forwards a
// signal that lands on an arbitrary thread.
sigset_t watched_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kSignals) sigaddset(&set, s);
  return set;
}

// Only reachable after the first signal, when the watcher unblocks them in
// its own thread: the user asked twice, so no more clean-up. The next run
// sweeps whatever is left in the temporary directory.
void leave_now(int signal) {
  ::_exit(128 + signal);
}

enum class WatchState { kWatching, kInterrupted, kClosing };

std::mutex state_lock;
WatchState state = WatchState::kWatching;
sigset_t mask_before;
struct sigaction previous[std::size(kSignals)];

}  // namespace

InterruptWatch::InterruptWatch(std::function<void(int)> on_interrupt)
    : on_interrupt_(std::move(on_interrupt)) {
  state = WatchState::kWatching;
  const sigset_t set = watched_set();
  // Blocked before the watcher (and every later thread) is created, so all
  // of them inherit the mask; a signal that comes meanwhile waits, pending.
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, &mask_before); rc != 0)
    throw std::system_error(rc, std::generic_category(), "block the interrupt signals");
  // A handler, not the default, also where the suite was started with the
  // signals ignored (a background job): an interrupt always stops the run.
  struct sigaction action {};
  action.sa_handler = leave_now;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &previous[i]);

  watcher_ = std::thread([this, set] {
    int signal = 0;
    for (;;) {
      if (::sigwait(&set, &signal) != 0) continue;
      std::lock_guard guard(state_lock);
      if (state == WatchState::kClosing) return;  // the destructor's goodbye
      state = WatchState::kInterrupted;
      break;
    }
    // From here a second signal reaches this thread's handler alone.
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    on_interrupt_(signal);
  });
}

InterruptWatch::~InterruptWatch() {
  bool say_goodbye = false;
  {
    std::lock_guard guard(state_lock);
    if (state == WatchState::kWatching) {
      state = WatchState::kClosing;
      say_goodbye = true;
    }
  }
  // Directed at the watcher alone, which takes it from sigwait() as the
  // goodbye; an interrupted watcher returns once its callback has.
  if (say_goodbye) ::pthread_kill(watcher_.native_handle(), kSignals[0]);
  watcher_.join();
  for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous[i], nullptr);
  ::pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
}

}  // namespace hook_chain
