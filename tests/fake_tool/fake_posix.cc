/*
 * Carries out the fake tool's behaviours with direct POSIX calls on descriptors 0, 1 and 2, so
 * their data never waits in a stdio buffer. The reading and writing loops absorb interruptions and
 * short transfers, and report no errors to their callers. The probes for descriptors and signals
 * only query state, leaving what they measure unchanged.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "fake_tool/fake_platform.h"

extern char** environ;

namespace fake_tool {

std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::vector<std::string> environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

std::string current_directory() {
  std::string path(4096, '\0');
  while (::getcwd(path.data(), path.size()) == nullptr) {
    if (errno != ERANGE) return "(getcwd failed)";
    path.resize(path.size() * 2);
  }
  // getcwd ends the path with NUL, so "/tmp" cuts the 4096 characters down to 4.
  path.resize(path.find('\0'));
  return path;
}

void write_all(Stream stream, std::string_view data) {
  const int fd = stream == Stream::kOut ? 1 : 2;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A failed write drops the rest silently; a short one loops on with the remainder.
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string read_all_input() {
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of input and a read error look alike here: both return what has arrived so far.
    if (n <= 0) return data;
    data.append(buffer, static_cast<size_t>(n));
  }
}

void close_input() {
  ::close(0);
}

bool has_stdout() {
  return ::fcntl(1, F_GETFD) != -1;
}

void die_abnormally() {
  ::kill(::getpid(), SIGKILL);
  hang();
}

void hang() {
  // pause returns once a signal handler has run, hence the loop.
  for (;;) ::pause();
}

int leave_background(const std::string&, const std::string& pid_file) {
  const pid_t child = ::fork();
  if (child < 0) return 3;
  // The child keeps descriptors 1 and 2 open and must never reach the parent's code below.
  if (child == 0) hang();
  const std::string temporary = pid_file + ".tmp";
  FILE* file = std::fopen(temporary.c_str(), "w");
  if (file == nullptr) return 4;
  std::fprintf(file, "%ld", static_cast<long>(child));
  // fclose flushes, so a failed write can surface here, before the rename publishes the file.
  if (std::fclose(file) != 0 || std::rename(temporary.c_str(), pid_file.c_str()) != 0) return 5;
  return 0;
}

std::string inherited(const std::string&) {
  // Every descriptor a leak could have: the suite's own are low-numbered, and
  // probing a million-entry table would make each launch slow.
  long open_max = ::sysconf(_SC_OPEN_MAX);
  if (open_max < 0 || open_max > 1024) open_max = 1024;
  std::string listed;
  for (int fd = 3; fd < open_max; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) listed += " " + std::to_string(fd);
  // Each number brings its own leading space: descriptors 3 and 7 give "inherited: 3 7".
  return listed.empty() ? "absent" : "inherited:" + listed;
}

void forget_behaviour() {
  ::unsetenv("FAKE_TOOL");
}

std::optional<int> platform_mode(const std::vector<std::string>& what,
                                 const std::vector<std::string>&) {
  if (what.empty() || what[0] != "signals") return std::nullopt;
  read_all_input();
  sigset_t blocked;
  sigemptyset(&blocked);
  ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
  std::string text = "blocked:";
  // sigismember returns -1 for a number it rejects, so comparing with 1 skips those too.
  for (int sig = 1; sig < 65; ++sig)
    if (sigismember(&blocked, sig) == 1) text += " " + std::to_string(sig);
  struct sigaction pipe_action {};
  ::sigaction(SIGPIPE, nullptr, &pipe_action);
  text += pipe_action.sa_handler == SIG_DFL   ? "\nSIGPIPE: default\n"
          : pipe_action.sa_handler == SIG_IGN ? "\nSIGPIPE: ignored\n"
                                              : "\nSIGPIPE: handled\n";
  write_all(Stream::kOut, text);
  return 0;
}

}  // namespace fake_tool
