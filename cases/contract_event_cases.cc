// Contract cases on the events the hooks read: events a hook does not expect
// (it must exit 0, print nothing and hand nothing over) and the full events a
// host sends, with many more members than the hooks use.
#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "cases/contract_support.h"
#include "cases/contract_table.h"
#include "runner/assertions.h"
#include "sandbox/sandbox.h"
#include "text/path_text.h"

namespace hook_chain {
namespace {

namespace fs = std::filesystem;

struct BadEvent {
  const char* label;  // names the case: hook_check_tolerates_<label>
  std::string (*event)(const std::string& unknown_session);
};

std::string huge_event(const std::string& unknown_session) {
  nlohmann::ordered_json event;
  event["session_id"] = unknown_session;
  event["padding"] = std::string(16u << 20, 'p');
  return event.dump();
}

const std::array<BadEvent, 10> kBadEvents = {{
    {"empty_stdin", [](const std::string&) { return std::string(); }},
    {"event_not_json", [](const std::string&) { return std::string("not json"); }},
    {"event_array", [](const std::string&) { return std::string("[]"); }},
    {"event_string", [](const std::string&) { return std::string(R"("text")"); }},
    {"event_empty_object", [](const std::string&) { return std::string("{}"); }},
    {"numeric_session_id", [](const std::string&) { return std::string(R"({"session_id":123})"); }},
    {"unknown_session_id",
     [](const std::string& unknown) { return R"({"session_id":")" + unknown + R"("})"; }},
    {"path_session_id",
     [](const std::string&) { return std::string(R"({"session_id":"../../etc"})"); }},
    {"invalid_utf8_event",
     [](const std::string&) { return std::string("{\"session_id\":\"\xC3\x28\xFF\xFE\"}"); }},
    {"event_of_16_mib", huge_event},
}};

constexpr size_t kBadEventCount = kBadEvents.size();

// Case I of the table: the first kBadEventCount are hook-check's, then hook-idle's.
template <size_t I>
void bad_event_case() {
  const bool check = I < kBadEventCount;
  const BadEvent& row = kBadEvents[I % kBadEventCount];
  const std::string command = check ? "hook-check" : "hook-idle";
  const std::string number = std::to_string(26 + I);  // session numbers 026 on
  std::string agent = std::string(row.label) + (check ? "-check-agent" : "-idle-agent");
  std::replace(agent.begin(), agent.end(), '_', '-');
  const std::string session = "test-session-bad-event-" + number;
  // A tool that falls back on QUARV_SESSION_ID must find nobody either.
  const std::string unknown = "test-session-unknown-" + number;

  SandboxHome home = setup_home();
  const auto perch = setup_agent(home.path(), agent, session);
  plant_waiting(perch, {{"bad-event-sender", "Must stay waiting after a bad event"}});
  write_marker(perch / ".has-messages");

  // A tool may stop reading an event it cannot use and exit: the suite's
  // failed write is then no failure of the tool.
  HookOutput out = run_hook_with_event(command, home.path(), unknown, row.event(unknown),
                                       /*input_may_be_refused=*/true);

  const std::string promise =
      command + " should exit 0 and print nothing on an event it cannot use (" + row.label + ")";
  expect_exit_zero(out, command, promise);
  expect_quiet(out, promise);
  HC_ASSERT_MSG(waiting_rows(perch) == 1 && delivered_rows(perch) == 0,
                command + " should hand nothing over on an event it cannot use (" + row.label +
                    "); the registered agent's message is no longer waiting");
}

template <size_t... I>
std::vector<TestCase> bad_cases(std::index_sequence<I...>) {
  // Names outlive the table: they are built once and kept.
  static const std::array<std::string, sizeof...(I)> names = {
      (std::string(I < kBadEventCount ? "hook_check_tolerates_" : "hook_idle_tolerates_") +
       kBadEvents[I % kBadEventCount].label)...};
  return {TestCase{names[I], bad_event_case<I>, true}...};
}

// The members a host sends besides the ones the hooks use.
nlohmann::ordered_json host_event(const fs::path& home, const std::string& session,
                                  const char* event_name) {
  nlohmann::ordered_json event;
  event["session_id"] = session;
  event["transcript_path"] = utf8_path(home / "transcripts" / (session + ".jsonl"));
  event["cwd"] = utf8_path(home);
  event["hook_event_name"] = event_name;
  return event;
}

}  // namespace

std::vector<TestCase> bad_event_cases() {
  return bad_cases(std::make_index_sequence<2 * kBadEventCount>());
}

void hook_check_accepts_a_full_host_event() {
  SandboxHome home = setup_home();
  const std::string session = "test-session-host-015";
  const auto perch = setup_agent(home.path(), "host-check-agent", session);
  const std::string body = "Handed over after a full PostToolUse event";
  plant_waiting(perch, {{"host-sender", body}});

  nlohmann::ordered_json event = host_event(home.path(), session, "PostToolUse");
  event["permission_mode"] = "default";
  event["tool_name"] = "Bash";
  event["tool_input"] = {{"command", "ls -la"}, {"description", "List the files"}};
  event["tool_response"] = {{"stdout", "total 0\n"}, {"stderr", ""}, {"interrupted", false}};
  HookOutput out = run_hook_with_event("hook-check", home.path(), session, event.dump());

  const char* promise =
      "hook-check should hand over waiting messages for an event with members it does not use";
  expect_exit_zero(out, "hook-check", promise);
  expect_handed_over(out, {body}, {}, promise);
  HC_ASSERT_MSG(delivered_rows(perch) == 1,
                "hook-check should mark the message it handed over delivered");
}

void hook_idle_accepts_a_full_host_event() {
  SandboxHome home = setup_home();
  const std::string session = "test-session-host-016";
  const auto perch = setup_agent(home.path(), "host-idle-agent", session);

  nlohmann::ordered_json event = host_event(home.path(), session, "Stop");
  event["stop_hook_active"] = false;
  HookOutput out = run_hook_with_event("hook-idle", home.path(), session, event.dump());

  expect_exit_zero(out, "hook-idle",
                   "hook-idle should accept an event with members it does not use");
  HC_ASSERT_MSG(out.stdout.empty(), "hook-idle should print nothing, got: " + out.stdout);
  HC_ASSERT_MSG(path_exists(perch / ".idle-ready"),
                ".idle-ready should be set by hook-idle for an event with members it does not use");
}

}  // namespace hook_chain
