#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "app/interrupts.h"
#include "os/posix_features.h"

namespace hook_chain {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Shared with the handler, so only lock-free atomics and plain descriptors.
std::atomic<int> recorded{0};
int wake_read = -1;
int wake_write = -1;
struct sigaction previous[std::size(kSignals)];

void on_signal(int signal) {
  int none = 0;
  if (!recorded.compare_exchange_strong(none, signal)) {
    // The user asked twice: no more clean-up, leave now. The next run
    // sweeps whatever is left in the temporary directory.
    ::_exit(128 + signal);
  }
  const int saved = errno;
  const char byte = static_cast<char>(signal);
  [[maybe_unused]] ssize_t n = ::write(wake_write, &byte, 1);
  errno = saved;
}

}  // namespace

InterruptWatch::InterruptWatch(std::function<void(int)> on_interrupt)
    : on_interrupt_(std::move(on_interrupt)) {
  int fds[2];
#if HOOK_CHAIN_HAVE_PIPE2
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "create the interrupt pipe");
#else
  // Made before any case thread exists, so no spawn can slip between pipe()
  // and the close-on-exec marks.
  if (::pipe(fds) != 0)
    throw std::system_error(errno, std::generic_category(), "create the interrupt pipe");
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  wake_read = fds[0];
  wake_write = fds[1];
  recorded.store(0);
  // The watcher exists before the handlers, so no signal finds nobody to wake.
  watcher_ = std::thread([this] {
    char byte = 0;
    ssize_t n;
    do n = ::read(wake_read, &byte, 1);
    while (n < 0 && errno == EINTR);
    // A zero byte (or end of file) is the destructor saying goodbye.
    if (n == 1 && byte != 0) on_interrupt_(static_cast<unsigned char>(byte));
  });
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART: case threads that happen to take the signal mid-call carry on.
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &previous[i]);
}

InterruptWatch::~InterruptWatch() {
  for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous[i], nullptr);
  if (recorded.load() == 0) {
    const char goodbye = 0;
    [[maybe_unused]] ssize_t n = ::write(wake_write, &goodbye, 1);
  }
  watcher_.join();
  ::close(wake_read);
  ::close(wake_write);
  wake_read = wake_write = -1;
}

}  // namespace hook_chain
