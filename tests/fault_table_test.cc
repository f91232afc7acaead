// hook_chain built against fault_quarv: for each fault, exactly the cases
// that exist to catch it fail, with their own message, and every other case
// still passes; where the tool is free to differ, all seven pass.
#include <gtest/gtest.h>

#include <map>

#include "driver/child_process.h"

namespace hook_chain {
namespace {

const char* const kAllCases[] = {
    "hook_check_no_messages_returns_empty",
    "hook_check_drains_pending_message",
    "hook_check_clears_idle_ready",
    "session_cache_populated_on_lookup",
    "hook_idle_sets_idle_ready",
    "hook_idle_leaves_messages_for_poll",
    "full_hook_chain_deliver_check_idle",
};

struct Expected {
  const char* case_name;
  const char* text;  // must appear in the case's failure report
};

struct FaultRow {
  const char* fault;
  std::vector<Expected> failures;  // empty: all seven cases pass
  std::vector<std::string> args = {};
};

void PrintTo(const FaultRow& row, std::ostream* os) {
  *os << row.fault;
}

const FaultRow kRows[] = {
    {"check_prints_when_empty",
     {{"hook_check_no_messages_returns_empty",
       "hook-check with no messages should produce empty stdout, got: {}"}}},
    {"check_exits_non_zero",
     {{"hook_check_no_messages_returns_empty", "hook-check should always exit 0"},
      {"hook_check_drains_pending_message", "hook-check should always exit 0"},
      {"hook_check_clears_idle_ready", "assertion `out.code == 0` failed"},
      {"session_cache_populated_on_lookup", "  left: 3\n right: 0"},
      {"full_hook_chain_deliver_check_idle", "assertion `check.code == 0` failed"}}},
    {"check_fails_noisily",
     {{"hook_check_no_messages_returns_empty", "  ended: exit code 2 after "},
      {"hook_check_drains_pending_message", "  | spool locked; giving up\n"},
      {"hook_check_clears_idle_ready", "assertion `out.code == 0` failed"},
      {"session_cache_populated_on_lookup", "  left: 2\n right: 0"},
      {"full_hook_chain_deliver_check_idle", "assertion `check.code == 0` failed"}}},
    {"check_keeps_has_messages",
     {{"hook_check_drains_pending_message",
       ".has-messages sentinel should be cleared after hook-check drain"},
      {"full_hook_chain_deliver_check_idle",
       "assertion failed: !path_exists(perch / \".has-messages\")"}}},
    {"check_recreates_idle_ready",
     {{"hook_check_clears_idle_ready",
       ".idle-ready should be cleared by hook-check (agent is busy)"},
      {"full_hook_chain_deliver_check_idle",
       "assertion failed: !path_exists(perch / \".idle-ready\")"}}},
    {"check_deletes_rows_instead_of_marking",
     {{"hook_check_drains_pending_message",
       "spool message should be marked delivered after hook-check"}}},
    {"check_leaves_rows_waiting",
     {{"hook_check_drains_pending_message",
       "spool message should be marked delivered after hook-check"}}},
    {"check_output_without_element",
     {{"hook_check_drains_pending_message",
       "hook-check should wrap messages in quarv_messages XML, got: {\"hookSpecificOutput\""}}},
    {"check_output_without_hook_key",
     {{"hook_check_drains_pending_message",
       "hook-check should output hookSpecificOutput JSON, got: {\"output\""}}},
    {"check_output_without_body",
     {{"hook_check_drains_pending_message",
       "hook-check should include message body in output, got: {\"hookSpecificOutput\""},
      {"full_hook_chain_deliver_check_idle",
       "hook-check should output the delivered message, got: {\"hookSpecificOutput\""}}},
    {"check_writes_no_cache",
     {{"session_cache_populated_on_lookup",
       "session cache should be populated after hook-check lookup"}}},
    {"check_writes_cache_inside_perch",
     {{"session_cache_populated_on_lookup",
       "session cache should be populated after hook-check lookup"}}},
    {"check_cache_without_agent_id",
     {{"session_cache_populated_on_lookup",
       "session cache should map session_id to quarv_id, got: sessions: test-session-cache-006"}}},
    {"check_prints_invalid_utf8_when_empty",
     {{"hook_check_no_messages_returns_empty",
       "hook-check with no messages should produce empty stdout, got: "
       "ok\xEF\xBF\xBD\xEF\xBF\xBD!"}}},
    {"check_killed_by_signal",
     {{"hook_check_no_messages_returns_empty",
       "hook-check should always exit 0\nnote: hook-check was killed by SIGKILL"},
      {"hook_check_drains_pending_message", "note: hook-check was killed by SIGKILL"},
      {"hook_check_clears_idle_ready",
       "  left: -9\n right: 0\nnote: hook-check was killed by SIGKILL"},
      {"session_cache_populated_on_lookup", "note: hook-check was killed by SIGKILL"},
      {"full_hook_chain_deliver_check_idle", "note: hook-check was killed by SIGKILL"}}},
    {"check_floods_both_streams",
     {{"hook_check_no_messages_returns_empty",
       "hook-check with no messages should produce empty stdout, got: xxxxxxxxxxxxxxxx"}}},
    {"check_closes_stdout_early",
     {{"hook_check_drains_pending_message",
       "hook-check should output hookSpecificOutput JSON, got: "},
      {"full_hook_chain_deliver_check_idle",
       "hook-check should output the delivered message, got: "}}},
    {"idle_prints_something",
     {{"hook_idle_leaves_messages_for_poll",
       "hook-idle should produce no stdout (Stop has no hookSpecificOutput), got: \n"}}},
    {"idle_repeats_last_message",
     {{"full_hook_chain_deliver_check_idle",
       "hook-idle should NOT re-output already drained messages"}}},
    {"idle_exits_non_zero",
     {{"hook_idle_sets_idle_ready", "hook-idle should always exit 0"},
      {"hook_idle_leaves_messages_for_poll", "assertion `out.code == 0` failed"},
      {"full_hook_chain_deliver_check_idle", "assertion `idle.code == 0` failed"}}},
    {"idle_sets_no_marker",
     {{"hook_idle_sets_idle_ready", ".idle-ready should be set by hook-idle"},
      {"hook_idle_leaves_messages_for_poll", ".idle-ready should be set after hook-idle completes"},
      {"full_hook_chain_deliver_check_idle", ".idle-ready should be set after hook-idle"}}},
    {"idle_renames_inbox_to_upper_case",
     {{"hook_idle_leaves_messages_for_poll", "inbox message should remain for poll to deliver"}}},
    {"idle_renames_inbox_to_done",
     {{"hook_idle_leaves_messages_for_poll", "inbox message should remain for poll to deliver"}}},
    {"idle_moves_inbox_out",
     {{"hook_idle_leaves_messages_for_poll", "inbox message should remain for poll to deliver"}}},
    {"idle_adds_second_msg",
     {{"hook_idle_leaves_messages_for_poll", "inbox message should remain for poll to deliver"}}},
    {"deliver_fails",
     {{"full_hook_chain_deliver_check_idle",
       "deliver should exit 0, stderr: quarv deliver: spool is full; free some space\n"}}},
    {"deliver_raises_no_marker",
     {{"full_hook_chain_deliver_check_idle", ".has-messages should be set after deliver"}}},
    // Where the tool is free, nothing fails.
    {"check_white_space_when_empty", {}},
    {"check_cache_other_layout", {}},
    {"idle_rewrites_msg_under_new_name", {}},
    {"deliver_trims_final_line_feed", {}},
    {"deliver_elsewhere", {}},
};

// The failure report of `name` in the runner's output ("---- name ----").
std::string failure_block(const std::string& report, const std::string& name) {
  const std::string header = "---- " + name + " ----\n";
  size_t start = report.find(header);
  if (start == std::string::npos) return "";
  start += header.size();
  size_t end = report.find("\n---- ", start);
  if (end == std::string::npos) end = report.find("\nfailures:\n", start);
  // The report ends each message with a line feed of its own.
  if (end > start && report[end - 1] == '\n') --end;
  return report.substr(start, end - start);
}

class FaultTable : public testing::TestWithParam<FaultRow> {};

TEST_P(FaultTable, ExactlyTheCatchingCasesFail) {
  const FaultRow& row = GetParam();
  ChildRequest request;
  request.program = HOOK_CHAIN_FAULTY;
  request.env_overrides = {{"HOOK_CHAIN_FAULT", row.fault}, {"NO_COLOR", "1"}};
  request.args = row.args;
  request.time_limit = std::chrono::minutes(5);
  ChildResult run = run_child(request);
  const std::string& report = run.out;

  EXPECT_EQ(run.code, row.failures.empty() ? 0 : 101) << report << run.err;
  std::map<std::string, const char*> expected;
  for (const auto& e : row.failures) expected[e.case_name] = e.text;
  for (const char* name : kAllCases) {
    auto it = expected.find(name);
    const std::string verdict = "test " + std::string(name) + " ... ";
    if (it == expected.end()) {
      EXPECT_NE(report.find(verdict + "ok"), std::string::npos) << name << " should pass\n"
                                                                << report;
      continue;
    }
    EXPECT_NE(report.find(verdict + "FAILED"), std::string::npos) << name << " should fail\n"
                                                                  << report;
    EXPECT_NE(failure_block(report, name).find(it->second), std::string::npos)
        << name << " should report: " << it->second << "\n"
        << report;
  }
}

auto row_name = [](const auto& info) { return std::string(info.param.fault); };
INSTANTIATE_TEST_SUITE_P(Faults, FaultTable, testing::ValuesIn(kRows), row_name);

// Tools that never finish: each case waits out the 60 s bound, so these rows
// run every case on its own thread and are labelled long.
const FaultRow kLongRows[] = {
    {"idle_hangs",
     {{"hook_idle_sets_idle_ready", "hook-idle did not exit within 60 s"},
      {"hook_idle_leaves_messages_for_poll", "hook-idle did not exit within 60 s"},
      {"full_hook_chain_deliver_check_idle", "hook-idle did not exit within 60 s"}},
     {"--test-threads", "8"}},
    {"check_leaves_background_process",
     {{"hook_check_no_messages_returns_empty",
       "hook-check exited, but its stdout or stderr stayed "
       "open for 60 s (a background process it started "
       "still holds them)"},
      {"hook_check_drains_pending_message", "hook-check exited, but its stdout or stderr"},
      {"hook_check_clears_idle_ready", "hook-check exited, but its stdout or stderr"},
      {"session_cache_populated_on_lookup", "hook-check exited, but its stdout or stderr"},
      {"full_hook_chain_deliver_check_idle", "hook-check exited, but its stdout or stderr"}},
     {"--test-threads", "8"}},
    // A tool that waits before reading gets end of file at once: no sibling
    // case's child holds its stdin open.
    {"slow_reader", {}, {"--test-threads", "8", "--repeat", "50"}},
};
INSTANTIATE_TEST_SUITE_P(LongFaults, FaultTable, testing::ValuesIn(kLongRows), row_name);

// A tool that exits without reading: the event write may land in the pipe
// before it exits or fail with EPIPE after; either way the suite lives on,
// every case gets a verdict, and the failures are one line each.
TEST(MisbehavingTool, ExitingWithoutReadingFailsOnlyItsOwnCases) {
  ChildRequest request;
  request.program = HOOK_CHAIN_FAULTY;
  request.env_overrides = {{"HOOK_CHAIN_FAULT", "check_exits_without_reading"}, {"NO_COLOR", "1"}};
  request.args = {"--repeat", "5"};
  ChildResult run = run_child(request);
  EXPECT_EQ(run.code, 101) << run.out;
  EXPECT_NE(run.out.find("test result: FAILED. "), std::string::npos) << run.out;
  for (const char* name : {"hook_idle_sets_idle_ready", "hook_idle_leaves_messages_for_poll"})
    EXPECT_EQ(run.out.find("test " + std::string(name) + " ... FAILED"), std::string::npos);
  const std::string drain = failure_block(run.out, "hook_check_drains_pending_message");
  EXPECT_TRUE(drain.find("hook-check should output hookSpecificOutput JSON") == 0 ||
              drain.find("hook-check: writing its stdin: Broken pipe") == 0)
      << drain;
  // The message is one line; the tool command it ran follows it.
  const size_t commands = drain.find("\n\ncommand 1 of 1: ");
  ASSERT_NE(commands, std::string::npos) << drain;
  EXPECT_EQ(drain.substr(0, commands).find('\n'), std::string::npos) << drain;
}

// QUARV_BIN that cannot be started: every case fails with the spawn text and
// the system's reason, and says which setting to fix.
TEST(MisbehavingTool, MissingOrUnexecutableToolFailsEveryCaseWithTheSpawnError) {
  const std::pair<const char*, const char*> suites[] = {
      {HOOK_CHAIN_MISSING_TOOL, "No such file or directory"},
      {HOOK_CHAIN_UNEXECUTABLE_TOOL, "Permission denied"},
  };
  for (const auto& [suite, reason] : suites) {
    ChildRequest request;
    request.program = suite;
    request.env_overrides = {{"NO_COLOR", "1"}};
    ChildResult run = run_child(request);
    EXPECT_EQ(run.code, 101);
    EXPECT_NE(run.out.find("0 passed; 7 failed"), std::string::npos) << run.out;
    const std::string check = failure_block(run.out, "hook_check_clears_idle_ready");
    EXPECT_EQ(check.rfind(std::string("failed to spawn hook-check: ") + reason, 0), 0u) << check;
    EXPECT_NE(check.find("check QUARV_BIN"), std::string::npos) << check;
    const std::string idle = failure_block(run.out, "hook_idle_sets_idle_ready");
    EXPECT_EQ(idle.rfind(std::string("failed to spawn hook-idle: ") + reason, 0), 0u) << idle;
    const std::string chain = failure_block(run.out, "full_hook_chain_deliver_check_idle");
    EXPECT_EQ(chain.rfind(std::string("deliver failed: ") + reason, 0), 0u) << chain;
  }
}

}  // namespace
}  // namespace hook_chain
