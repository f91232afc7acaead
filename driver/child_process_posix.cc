// The launch on POSIX systems. Each Linux-only call sits behind a configure
// check (os/posix_features.h); its fallback keeps the same guarantee.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "driver/child_process.h"
#include "driver/child_registry.h"
#include "driver/launch_text.h"
#include "driver/stdin_pieces.h"
#include "os/errno_text.h"
#include "os/posix_features.h"
#include "os/unique_fd.h"

#if HOOK_CHAIN_HAVE_PIDFD_OPEN
#include <sys/syscall.h>
#endif

extern char** environ;

namespace hook_chain {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(ChildStep step, int err, const std::string& what) {
  throw ChildError(step, err, what + ": " + errno_text(err));
}

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

#if !HOOK_CHAIN_HAVE_PIPE2
// Without pipe2() a new pipe is inheritable until fcntl() marks it, and a
// sibling child spawned in that window would keep our stdin write end, so our
// child would wait for end of file forever. Pipe creation holds this lock
// alone; spawns share it, so they never overlap that window.
std::shared_mutex& inheritable_window() {
  static std::shared_mutex lock;
  return lock;
}
#endif

Pipe make_pipe() {
  int fds[2];
#if HOOK_CHAIN_HAVE_PIPE2
  // O_CLOEXEC at creation: no window in which another thread's spawn could
  // hand our pipe ends to its child.
  if (::pipe2(fds, O_CLOEXEC) != 0) fail(ChildStep::kSpawn, errno, "create pipe");
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
#else
  std::unique_lock lock(inheritable_window());
  if (::pipe(fds) != 0) fail(ChildStep::kSpawn, errno, "create pipe");
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (::fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0)
    fail(ChildStep::kSpawn, errno, "mark pipe close-on-exec");
  return pipe;
#endif
}

#if !HOOK_CHAIN_HAVE_ADDCLOSEFROM
// Without a close-from file action, descriptors this process inherited open
// (from a shell, a CI runner) would pass on to every child. Marking them
// close-on-exec once, before the first launch, keeps the child's table to its
// three streams; every descriptor the suite and SQLite open later carries
// O_CLOEXEC from the start.
void mark_inherited_descriptors_close_on_exec() {
  std::vector<int> open_fds;
  if (DIR* dir = ::opendir("/dev/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9')
        open_fds.push_back(std::atoi(entry->d_name));
    }
    ::closedir(dir);
  } else {
    // No /dev/fd: probe every number up to the limit (capped; the cost is
    // paid once).
    rlimit limit{};
    long highest = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                       ? static_cast<long>(limit.rlim_cur)
                       : 65536;
    for (int fd = 3; fd < std::min(highest, 65536L); ++fd) open_fds.push_back(fd);
  }
  for (int fd : open_fds) {
    if (fd < 3) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}
#endif

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    fail(ChildStep::kSpawn, errno, "set pipe non-blocking");
}

// The child's environment is rebuilt for every launch from the inherited one:
// entries named in the overrides or the removals are dropped and the
// overrides appended, so no name appears twice (getenv takes the first match,
// setenv'ing the parent would race with sibling threads).
std::vector<std::string> child_environment(const ChildRequest& request) {
  const auto& overrides = request.env_overrides;
  const auto& removed = request.env_removed;
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    if (overrides.find(std::string(name)) == overrides.end() &&
        std::find(removed.begin(), removed.end(), name) == removed.end())
      env.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Owns a running child: if a step throws before the child was reaped, the
// whole process group is killed and the child reaped, so no process outlives
// the case that started it.
class RunningChild {
 public:
  explicit RunningChild(pid_t pid) : pid_(pid), group_(pid) {
    if (!track_child(group_)) kill_group();  // the suite is stopping
  }
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;
  ~RunningChild() {
    if (pid_ > 0) {
      kill_group();
      int status;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      untrack_child(group_);
    }
  }

  // The child leads its own process group, so this also reaches anything it
  // left running in the background (which may hold our pipes open), even
  // after the child itself was reaped: the kernel does not hand out a group's
  // id again while any member lives.
  void kill_group() const {
    if (::killpg(group_, SIGKILL) != 0 && pid_ > 0) ::kill(pid_, SIGKILL);
  }

  // Non-blocking reap; true once the child has exited.
  bool try_reap(int& status) {
    pid_t r;
    do r = ::waitpid(pid_, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r < 0) fail(ChildStep::kWait, errno, "waitpid");
    if (r == 0) return false;
    pid_ = -1;
    untrack_child(group_);
    return true;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;  // -1 once reaped
  pid_t group_;
};

pid_t spawn(const ChildRequest& request, Pipe& in, Pipe& out, Pipe& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies at 0, 1 and 2 only.
  posix_spawn_file_actions_adddup2(&actions, in.read_end.get(), 0);
  if (request.stdout_mode == ChildStdout::kClosed)
    posix_spawn_file_actions_addclose(&actions, 1);
  else
    posix_spawn_file_actions_adddup2(&actions, out.write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write_end.get(), 2);
  // run_child refuses a working directory where this is missing.
#if HOOK_CHAIN_HAVE_ADDCHDIR
  if (!request.working_directory.empty())
    posix_spawn_file_actions_addchdir_np(&actions, request.working_directory.c_str());
#endif
  short extra_flags = 0;
#if HOOK_CHAIN_HAVE_ADDCLOSEFROM
  // Everything else, including descriptors some library opened without
  // O_CLOEXEC, is closed so the child holds nothing of ours.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#elif defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
  // macOS: every descriptor the file actions do not name is closed.
  extra_flags = POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The suite ignores SIGPIPE and threads may block signals; a child must
  // start as the host would start it, with defaults and nothing blocked. A
  // signal left out of the defaults keeps the suite's disposition, and an
  // ignored one stays ignored across exec: that is how a host that ignores
  // SIGPIPE hands it on.
  sigset_t empty_mask, reset_signals;
  sigemptyset(&empty_mask);
  sigfillset(&reset_signals);
  if (request.sigpipe_ignored) sigdelset(&reset_signals, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  posix_spawnattr_setsigdefault(&attr, &reset_signals);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(
      &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP | extra_flags);

  std::vector<std::string> argv_strings{request.program};
  argv_strings.insert(argv_strings.end(), request.args.begin(), request.args.end());
  std::vector<std::string> env_strings = child_environment(request);
  std::vector<char*> argv = c_strings(argv_strings);
  std::vector<char*> envp = c_strings(env_strings);
  // The chdir file action runs before exec, which would then look for a
  // relative program from the new directory; it is meant from the suite's.
  std::filesystem::path program = request.program;
  if (!request.working_directory.empty() && program.is_relative()) {
    std::error_code no_cwd;  // then it is passed as given
    if (std::filesystem::path full = std::filesystem::absolute(program, no_cwd); !no_cwd)
      program = std::move(full);
  }

  pid_t pid = -1;
#if !HOOK_CHAIN_HAVE_PIPE2
  std::shared_lock no_pipe_being_made(inheritable_window());
#endif
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw ChildError(ChildStep::kSpawn, rc, errno_text(rc));
  return pid;
}

// Reads what is available; returns false at end of file.
bool drain_once(int fd, std::string& sink) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    fail(ChildStep::kRead, errno, "reading its output");
  }
}

// "KILL" for SIGKILL; nullptr for a number without a name.
const char* signal_abbreviation(int signal) {
#if HOOK_CHAIN_HAVE_SIGABBREV_NP
  return ::sigabbrev_np(signal);
#else
  // The signals POSIX names; their numbers differ between systems.
  static const struct {
    int number;
    const char* name;
  } names[] = {{SIGABRT, "ABRT"}, {SIGALRM, "ALRM"}, {SIGBUS, "BUS"},   {SIGFPE, "FPE"},
               {SIGHUP, "HUP"},   {SIGILL, "ILL"},   {SIGINT, "INT"},   {SIGKILL, "KILL"},
               {SIGPIPE, "PIPE"}, {SIGQUIT, "QUIT"}, {SIGSEGV, "SEGV"}, {SIGTERM, "TERM"},
               {SIGTRAP, "TRAP"}, {SIGUSR1, "USR1"}, {SIGUSR2, "USR2"}, {SIGSYS, "SYS"},
               {SIGXCPU, "XCPU"}, {SIGXFSZ, "XFSZ"}};
  for (const auto& entry : names)
    if (entry.number == signal) return entry.name;
  return nullptr;
#endif
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return status;
}

}  // namespace

bool child_working_directory_supported() {
  return HOOK_CHAIN_HAVE_ADDCHDIR;
}

ChildResult run_child(const ChildRequest& request) {
  // posix_spawn offers no step of ours between fork and exec to change
  // directory in; a child started elsewhere than asked would mislead the caller.
  if (!request.working_directory.empty() && !child_working_directory_supported())
    fail(ChildStep::kSpawn, ENOSYS, "start it in another working directory");
#if !HOOK_CHAIN_HAVE_ADDCLOSEFROM
  static std::once_flag inherited_marked;
  std::call_once(inherited_marked, mark_inherited_descriptors_close_on_exec);
#endif
  Pipe in = make_pipe();
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  // Gone before the child starts, so its very first write already fails.
  if (request.stdout_mode != ChildStdout::kCaptured) out.read_end.reset();
  RunningChild child(spawn(request, in, out, err));
  const Clock::time_point deadline = Clock::now() + request.time_limit;
  // A pidfd lets the final wait sleep until exit or the deadline, whichever
  // comes first, instead of polling waitpid; elsewhere (and on kernels before
  // 5.3) the wait naps between waitpid(WNOHANG) calls.
#if HOOK_CHAIN_HAVE_PIDFD_OPEN
  UniqueFd exit_watch(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
#else
  UniqueFd exit_watch;
#endif

  // Our copies of the child's ends must go, or we would never see end of file.
  in.read_end.reset();
  out.write_end.reset();
  err.write_end.reset();

  // stdin is written inside the same poll loop as the reads: a child that
  // prints a lot before reading its input must not deadlock against us.
  UniqueFd to_child = std::move(in.write_end);
  UniqueFd from_out = std::move(out.read_end);
  UniqueFd from_err = std::move(err.read_end);
  set_nonblocking(to_child.get());
  if (from_out.valid()) set_nonblocking(from_out.get());
  set_nonblocking(from_err.get());

  ChildResult result;
  size_t written = 0;
  if (request.stdin_data.empty()) to_child.reset();
  // stdin goes out part by part: the part being written ends at piece_ends[piece],
  // and after a part the next waits until next_piece_at. Meanwhile stdin is
  // not polled, and only the outputs (or the deadline) wake the loop.
  const std::vector<size_t> piece_ends =
      stdin_piece_ends(request.stdin_data.size(), request.stdin_pieces);
  size_t piece = 0;
  Clock::time_point next_piece_at = Clock::time_point::min();

  while (to_child.valid() || from_out.valid() || from_err.valid()) {
    const Clock::time_point now = Clock::now();
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (remaining.count() <= 0) {
      int status;
      bool exited = child.try_reap(status);
      child.kill_group();
      ChildError error(ChildStep::kTimeout, 0, timeout_text(request.time_limit, exited));
      error.partial = std::move(result);
      throw error;
    }
    long long wait_ms = std::min<long long>(remaining.count(), 1000);
    const bool pausing = to_child.valid() && now < next_piece_at;
    if (pausing) {
      // Rounded up: a poll that wakes a little early would only spin.
      wait_ms = std::min<long long>(
          wait_ms, std::chrono::ceil<std::chrono::milliseconds>(next_piece_at - now).count());
    }
    pollfd fds[3];
    nfds_t count = 0;
    auto watch = [&](const UniqueFd& fd, short events) {
      if (fd.valid()) fds[count++] = pollfd{fd.get(), events, 0};
    };
    if (!pausing) watch(to_child, POLLOUT);
    watch(from_out, POLLIN);
    watch(from_err, POLLIN);
    int ready = ::poll(fds, count, static_cast<int>(wait_ms));
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail(ChildStep::kRead, errno, "waiting for its output");
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      if (to_child.valid() && fd == to_child.get()) {
        // POLLERR alone means the read end is gone; write() then reports EPIPE.
        ssize_t n = ::write(fd, request.stdin_data.data() + written, piece_ends[piece] - written);
        if (n < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          if (errno == EPIPE && request.input_may_be_refused) {
            to_child.reset();
            continue;
          }
          fail(ChildStep::kWrite, errno, "writing its stdin");
        }
        written += static_cast<size_t>(n);
        if (written == request.stdin_data.size()) {
          to_child.reset();
        } else if (written == piece_ends[piece]) {
          ++piece;
          next_piece_at = Clock::now() + request.stdin_pause;
        }
      } else if (from_out.valid() && fd == from_out.get()) {
        if (!drain_once(fd, result.out)) from_out.reset();
      } else if (from_err.valid() && fd == from_err.get()) {
        if (!drain_once(fd, result.err)) from_err.reset();
      }
    }
  }

  // Both outputs closed: the child has exited or is about to. The deadline
  // still holds for a child that closed its outputs and kept running.
  for (;;) {
    int status;
    if (child.try_reap(status)) {
      result.code = decode_status(status);
      return result;
    }
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) {
      child.kill_group();
      ChildError error(ChildStep::kTimeout, 0, timeout_text(request.time_limit, false));
      error.partial = std::move(result);
      throw error;
    }
    if (exit_watch.valid()) {
      pollfd fd{exit_watch.get(), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<long long>(remaining.count(), 1000)));
    } else {
      ::usleep(1000);
    }
  }
}

std::string describe_exit(int code) {
  if (code >= 0) return "exit code " + std::to_string(code);
  const char* name = signal_abbreviation(-code);
  return name != nullptr ? std::string("killed by SIG") + name
                         : "killed by signal " + std::to_string(-code);
}

}  // namespace hook_chain
