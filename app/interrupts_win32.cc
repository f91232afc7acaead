#include <windows.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "app/interrupts.h"

namespace hook_chain {
namespace {

// Windows runs a console control handler on a thread of its own, so unlike a
// POSIX signal handler it may take a lock and wake the watcher directly.
std::mutex lock;
std::condition_variable wake;
int recorded = 0;
bool leaving = false;

// Ctrl-C and Ctrl-Break read as SIGINT, a closed console as SIGHUP, as the
// exit status 128 + N expects.
int signal_of(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return 2;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return 1;
  }
  return 0;
}

BOOL WINAPI on_console_event(DWORD event) {
  const int signal = signal_of(event);
  if (signal == 0) return FALSE;
  std::lock_guard guard(lock);
  // The user asked twice: no more clean-up, leave now. The next run sweeps
  // whatever is left in the temporary directory.
  if (recorded != 0) std::_Exit(128 + signal);
  recorded = signal;
  wake.notify_all();
  return TRUE;
}

}  // namespace

InterruptWatch::InterruptWatch(std::function<void(int)> on_interrupt)
    : on_interrupt_(std::move(on_interrupt)) {
  {
    std::lock_guard guard(lock);
    recorded = 0;
    leaving = false;
  }
  watcher_ = std::thread([this] {
    int signal;
    {
      std::unique_lock guard(lock);
      wake.wait(guard, [] { return recorded != 0 || leaving; });
      signal = leaving && recorded == 0 ? 0 : recorded;
    }
    if (signal != 0) on_interrupt_(signal);
  });
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

InterruptWatch::~InterruptWatch() {
  ::SetConsoleCtrlHandler(on_console_event, FALSE);
  {
    std::lock_guard guard(lock);
    leaving = true;
  }
  wake.notify_all();
  watcher_.join();
}

}  // namespace hook_chain
