// Runs one program as a child process: starts it with piped stdin, stdout and
// stderr, feeds it a payload, drains both output streams together, and reaps
// it, all within a time bound. This is the one launch that every tool command
// of the suite goes through.
//
// Safe to call from several threads at once: it keeps no shared state, never
// touches the process environment, and all pipes are close-on-exec so that no
// child inherits a sibling's pipe ends. The process must ignore SIGPIPE (main
// does this once) so that writing to a child that is gone fails with EPIPE.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace hook_chain {

// What the child's stdout is. kClosed: no stream at all (descriptor 1 is not
// open when it starts). kBroken: a pipe whose reading end is already gone, so
// every write fails (EPIPE, or SIGPIPE for a child that does not ignore it).
// Either way nothing is collected.
enum class ChildStdout { kCaptured, kClosed, kBroken };

struct ChildRequest {
  std::string program;                               // used exactly as given, no PATH search
  std::vector<std::string> args;                     // argv[1..]; argv[0] is `program`
  std::map<std::string, std::string> env_overrides;  // set or replaced for the child only
  // Names left out of the environment the child inherits from the suite (on
  // Windows without regard to case). A name that is also overridden is set.
  std::vector<std::string> env_removed;
  std::string stdin_data;  // written in full, then stdin is closed
  std::chrono::milliseconds time_limit{60'000};
  ChildStdout stdout_mode = ChildStdout::kCaptured;
  // When set, a child that closes its stdin before taking all of stdin_data
  // is no failure: the rest is dropped and the child's end is waited for.
  bool input_may_be_refused = false;
  // Where the child starts; empty: the suite's own working directory. A
  // relative `program` is still found from the suite's. Ask only where
  // child_working_directory_supported(); elsewhere the launch fails to spawn.
  std::filesystem::path working_directory;
  // stdin_data goes out as this many parts of about equal size (fewer when it
  // has fewer bytes; never an empty part), with `stdin_pause` between the end
  // of one part and the start of the next, as a host that writes its event in
  // several writes does. The outputs are drained all the while.
  size_t stdin_pieces = 1;
  std::chrono::milliseconds stdin_pause{0};
  // POSIX: the child starts with SIGPIPE ignored, as the suite has it, the way
  // a host that ignores SIGPIPE passes that on; every other signal starts at
  // its default either way. Without it SIGPIPE starts at its default too.
  // Windows has no SIGPIPE: there this changes nothing.
  bool sigpipe_ignored = false;
};

// Raw bytes the child wrote and how it ended. `code` is the exit status, or
// minus the signal number when a signal killed the child.
struct ChildResult {
  std::string out;
  std::string err;
  int code = 0;
};

// Which step of a launch failed. The driver turns each into its own text.
enum class ChildStep { kSpawn, kWrite, kRead, kWait, kTimeout };

class ChildError : public std::runtime_error {
 public:
  ChildError(ChildStep step, int error_number, const std::string& what)
      : std::runtime_error(what), step_(step), error_number_(error_number) {}
  ChildStep step() const { return step_; }
  // errno of the failing system call; 0 for kTimeout.
  int error_number() const { return error_number_; }

  // What the child wrote before the step failed (a hung tool's last words).
  ChildResult partial;

 private:
  ChildStep step_;
  int error_number_;
};

// Whether this platform can start a child in a working directory of its own
// (ChildRequest::working_directory): Windows always can; POSIX where the C
// library has a chdir file action for posix_spawn.
bool child_working_directory_supported();

// Runs the child to completion. Throws ChildError when a step fails; the child
// is always killed (if still running) and reaped before this returns or throws.
ChildResult run_child(const ChildRequest& request);

// "killed by SIGKILL" or "exit code 3": how a ChildResult::code reads in a report.
std::string describe_exit(int code);

}  // namespace hook_chain
