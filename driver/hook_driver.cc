#include "driver/hook_driver.h"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "config/quarv_path.h"
#include "driver/windows_command_line.h"
#include "records/case_notes.h"
#include "records/case_record.h"
#include "text/path_text.h"
#include "text/utf8.h"

namespace hook_chain {

std::map<std::string, std::string> tool_environment(const std::filesystem::path& home,
                                                    const std::optional<std::string>& session_id,
                                                    const std::filesystem::path& qet_home) {
  // UTF-8 on every platform: on Windows the launch converts it to the wide
  // environment (text/path_text.h says why not path::string()).
  std::map<std::string, std::string> env{
      {"HOME", utf8_path(home)},
      {"USERPROFILE", utf8_path(home)},
      {"QET_HOME", utf8_path(qet_home.empty() ? home / ".qet" : qet_home)},
  };
  // Without a session id no entry is added at all, which differs from adding an empty value.
  if (session_id) env.emplace("QUARV_SESSION_ID", *session_id);
  return env;
}

namespace {

// Drops `name` from `env` as the platform matches names: on Windows without
// regard to case, so that removing "UserProfile" removes USERPROFILE.
void erase_variable(std::map<std::string, std::string>& env, const std::string& name) {
#ifdef _WIN32
  std::erase_if(env, [&](const auto& entry) { return same_windows_name(entry.first, name); });
#else
  env.erase(name);
#endif
}

}  // namespace

ChildResult launch_tool(const ToolLaunch& launch) {
  ChildRequest request;
  request.program = launch.program;
  request.args = launch.args;
  request.env_overrides = tool_environment(launch.home, launch.session_id, launch.qet_home);
  // Removals reach the sandbox's own entries too; an extra entry, like any
  // override, outranks a removal of its name.
  for (const std::string& name : launch.env_removed) erase_variable(request.env_overrides, name);
  for (const auto& [name, value] : launch.env_extra) {
    erase_variable(request.env_overrides, name);
    request.env_overrides.emplace(name, value);
  }
  request.env_removed = launch.env_removed;
  request.stdin_data = launch.input;
  request.time_limit = launch.time_limit;
  request.stdout_mode = launch.stdout_mode;
  request.input_may_be_refused = launch.input_may_be_refused;
  request.working_directory = launch.working_directory;
  request.stdin_pieces = launch.stdin_pieces;
  request.stdin_pause = launch.stdin_pause;
  request.sigpipe_ignored = launch.sigpipe_ignored;
  const std::string& command = launch.args.empty() ? launch.program : launch.args.front();
  // Every launch, whatever its outcome, goes into the case's record, so a
  // failure report can show what the tool said and how it ended.
  CommandRecord record;
  record.program = launch.program;
  record.args = launch.args;
  record.input = launch.input;
  record.env = request.env_overrides;
  record.home = launch.home;
  record.env_removed = launch.env_removed;
  record.working_directory = launch.working_directory;
  record.stdin_pieces = launch.stdin_pieces;
  record.stdin_pause = launch.stdin_pause;
  record.sigpipe_ignored = launch.sigpipe_ignored;
  live_command_started(command);
  const auto start = std::chrono::steady_clock::now();
  auto finish = [&](std::string ending, const ChildResult& result, bool exited = false) {
    live_command_ended();
    record.ending = std::move(ending);
    record.exited = exited;
    record.elapsed = std::chrono::steady_clock::now() - start;
    record.out = result.out;
    record.err = result.err;
    record.code = result.code;
    record_command(std::move(record));
  };
  try {
    ChildResult result = run_child(request);
    finish(describe_exit(result.code), result, true);
    // Exit codes only say "-11"; the report should say what happened.
    if (result.code < 0) add_case_note(command + " was " + describe_exit(result.code));
    return result;
  } catch (const ChildError& e) {
    switch (e.step()) {
      case ChildStep::kSpawn: {
        // e.what() is the system's own text: "ENOENT: No such file or
        // directory", or on Windows the code and its message.
        const int error = e.error_number();
        finish(std::string("failed to start: ") + e.what(), e.partial);
        // Only these mean the path itself is wrong; EMFILE and the like are not.
        // A working directory the child cannot enter fails with the same codes.
        const bool bad_path = error == ENOENT || error == EACCES || error == ENOEXEC ||
                              error == ENOTDIR || error == ELOOP;
        std::string hint;
        if (bad_path)
          hint = launch.working_directory.empty() ? "; check QUARV_BIN"
                                                  : "; check QUARV_BIN and the working directory " +
                                                        utf8_path(launch.working_directory);
        throw std::runtime_error(launch.spawn_failure + ": " + e.what() + " (" + launch.program +
                                 hint + ")");
      }
      case ChildStep::kWait:
        finish(std::string("could not be waited for: ") + e.what(), e.partial);
        throw std::runtime_error(launch.wait_failure + ": " + e.what());
      case ChildStep::kWrite:
      case ChildStep::kRead:
        finish(e.what(), e.partial);
        throw std::runtime_error(command + ": " + e.what());
      case ChildStep::kTimeout:
        break;
    }
    finish(std::string(e.what()) + "; its process group was killed", e.partial);
    throw std::runtime_error(command + " " + e.what());
  }
}

// For "s1" this gives {"session_id":"s1"}. dump() throws if the id is not valid UTF-8.
std::string hook_check_event(const std::string& session_id) {
  nlohmann::ordered_json event;
  event["session_id"] = session_id;
  return event.dump();
}

HookOutput run_tool(const ToolLaunch& launch) {
  ChildResult raw = launch_tool(launch);
  return HookOutput{decode_utf8_lossy(raw.out), decode_utf8_lossy(raw.err), raw.code};
}

// ordered_json keeps insertion order, so session_id comes first in the text.
std::string hook_idle_event(const std::string& session_id) {
  nlohmann::ordered_json event;
  event["session_id"] = session_id;
  event["hook_event_name"] = "Stop";
  return event.dump();
}

HookOutput run_hook(const std::string& program, const std::string& command,
                    const std::filesystem::path& home, const std::string& session_id,
                    std::chrono::milliseconds time_limit) {
  ToolLaunch launch;
  launch.program = program;
  launch.args = {command};
  launch.home = home;
  launch.session_id = session_id;
  // Any command other than exactly "hook-idle" gets the hook-check event.
  launch.input =
      command == "hook-idle" ? hook_idle_event(session_id) : hook_check_event(session_id);
  launch.time_limit = time_limit;
  launch.spawn_failure = "failed to spawn " + command;
  launch.wait_failure = "failed to wait on " + command;
  return run_tool(launch);
}

// The default time limit is evaluated at each call, so it follows set_tool_time_limit().
HookOutput run_hook_check(const std::filesystem::path& home, const std::string& session_id) {
  return run_hook(QUARV_BIN, "hook-check", home, session_id);
}

HookOutput run_hook_idle(const std::filesystem::path& home, const std::string& session_id) {
  return run_hook(QUARV_BIN, "hook-idle", home, session_id);
}

}  // namespace hook_chain
