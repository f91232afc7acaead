// Runs the quarv tool's commands the way the host application does: the tool
// starts in the case's sandbox home with the session's environment, gets its
// event on stdin, and everything it prints comes back as text. Each call
// blocks the calling case's thread until the child has exited (bounded by
// tool_time_limit()) and leaves no process or descriptor behind. Thread-safe.
//
// Launch failures throw std::runtime_error whose text names the command and
// the system error; what the tool printed or returned is never a failure here.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "driver/child_process.h"
#include "driver/tool_time_limit.h"

// The C runtime of MinGW defines stdout and stderr as macros that expand to a
// function call, which would rewrite the member names below wherever they are
// used. Nothing that includes this header uses the C streams, so they go.
#include <cstdio>
#ifdef _WIN32
#undef stdout
#undef stderr
#endif

namespace hook_chain {

struct HookOutput {
  std::string stdout;  // decoded as UTF-8, invalid sequences as U+FFFD
  std::string stderr;
  int32_t code = 0;  // exit status, or minus the signal number
};

// The one launch behind every tool command.
struct ToolLaunch {
  std::string program;
  std::vector<std::string> args;  // args[0] is the command, e.g. "hook-check"
  std::filesystem::path home;
  std::filesystem::path qet_home;         // QET_HOME; empty: <home>/.qet, as hosts set it
  std::optional<std::string> session_id;  // exported as QUARV_SESSION_ID when set
  std::string input;
  std::chrono::milliseconds time_limit = tool_time_limit();
  std::string spawn_failure;  // text before the system error when start-up fails
  std::string wait_failure;   // ... and when waiting for the exit fails
  ChildStdout stdout_mode = ChildStdout::kCaptured;  // the seven always capture it
  bool input_may_be_refused = false;  // a tool that stops reading its input is no failure
  // Further entries for the child (e.g. LC_ALL), over tool_environment's own.
  std::map<std::string, std::string> env_extra;
  // Names the child does not get, from the suite's environment or from
  // tool_environment's (e.g. QUARV_SESSION_ID); a name also in env_extra is set.
  std::vector<std::string> env_removed;
  // As the ChildRequest fields of the same names; the defaults start the tool
  // the plain way every command is started.
  std::filesystem::path working_directory;   // empty: the suite's own
  size_t stdin_pieces = 1;                   // `input` in this many writes ...
  std::chrono::milliseconds stdin_pause{0};  // ... this long apart
  bool sigpipe_ignored = false;              // POSIX: the tool starts with SIGPIPE ignored
};

// Environment entries the child gets on top of the suite's own. QET_HOME is
// `qet_home`, or <home>/.qet when that is empty.
std::map<std::string, std::string> tool_environment(const std::filesystem::path& home,
                                                    const std::optional<std::string>& session_id,
                                                    const std::filesystem::path& qet_home = {});

ChildResult launch_tool(const ToolLaunch& launch);

// launch_tool, with what the tool printed decoded as text.
HookOutput run_tool(const ToolLaunch& launch);

// The compact JSON events written to the hooks' stdin.
std::string hook_check_event(const std::string& session_id);
std::string hook_idle_event(const std::string& session_id);

// As run_hook_check / run_hook_idle, for a given program and time bound.
HookOutput run_hook(const std::string& program, const std::string& command,
                    const std::filesystem::path& home, const std::string& session_id,
                    std::chrono::milliseconds time_limit = tool_time_limit());

// `QUARV_BIN hook-check` / `hook-idle` for `session_id` in the sandbox `home`.
HookOutput run_hook_check(const std::filesystem::path& home, const std::string& session_id);
HookOutput run_hook_idle(const std::filesystem::path& home, const std::string& session_id);

}  // namespace hook_chain
