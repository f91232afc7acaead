// The cases whose subject is hook-check: silence with nothing waiting, the
// spool drain, the busy agent's cleared idle marker, and the session cache.
#include <string>

#include "cases/case_table.h"
#include "cases/spool_db.h"
#include "driver/hook_driver.h"
#include "runner/assertions.h"
#include "sandbox/sandbox.h"
#include "text/white_space.h"

namespace hook_chain {

namespace {

// Searches the raw stdout or file text without undoing JSON escapes, so a needle should be plain
// text such as the words and names used below.
bool contains(const std::string& text, const char* needle) {
  return text.find(needle) != std::string::npos;
}

}  // namespace

// The agent is registered but this case plants no message, so hook-check has nothing to hand over.
// White space alone still counts as silence.
void hook_check_no_messages_returns_empty() {
  SandboxHome home = setup_home();
  setup_agent(home.path(), "empty-agent", "test-session-empty-001");

  HookOutput out = run_hook_check(home.path(), "test-session-empty-001");

  HC_ASSERT_MSG(out.code == 0, "hook-check should always exit 0");
  HC_ASSERT_MSG(trim_unicode_white_space(out.stdout).empty(),
                "hook-check with no messages should produce empty stdout, got: " + out.stdout);
}

// Follows one message through a drain: a row is planted and the marker raised, hook-check runs,
// and then stdout, the marker and the row's state are checked in turn.
void hook_check_drains_pending_message() {
  SandboxHome home = setup_home();
  const auto perch = setup_agent(home.path(), "msg-agent", "test-session-msg-002");
  {
    // Closed before the tool runs, so the tool sees no open connection.
    SpoolDatabase spool(perch / "spool.db");
    spool.execute_batch(kCreateMessagesTable);
    SpoolStatement plant = spool.prepare(kPlantMessage);
    plant.bind_text(1, "friend");
    plant.bind_text(2, "Hello from integration test");
    plant.bind_int64(3, 0);
    plant.bind_int64(4, 0);
    plant.step();
  }
  // Inserting a row does not touch the marker, so it is raised by hand. Without it, the later
  // check that the marker is gone could pass although nothing had cleared it.
  write_marker(perch / ".has-messages");

  HookOutput out = run_hook_check(home.path(), "test-session-msg-002");

  HC_ASSERT_MSG(out.code == 0, "hook-check should always exit 0");
  HC_ASSERT_MSG(contains(out.stdout, "hookSpecificOutput"),
                "hook-check should output hookSpecificOutput JSON, got: " + out.stdout);
  HC_ASSERT_MSG(contains(out.stdout, "Hello from integration test"),
                "hook-check should include message body in output, got: " + out.stdout);
  HC_ASSERT_MSG(contains(out.stdout, "quarv_messages"),
                "hook-check should wrap messages in quarv_messages XML, got: " + out.stdout);
  HC_ASSERT_MSG(!path_exists(perch / ".has-messages"),
                ".has-messages sentinel should be cleared after hook-check drain");

  // A fresh connection, opened after the tool has exited, reads what the tool left in the file.
  SpoolDatabase spool(perch / "spool.db");
  // The two counts work as a pair: 1 delivered and 0 waiting means the row was kept and its state
  // changed, while a deleted row would give 0 and 0.
  HC_ASSERT_MSG(spool.query_count(kCountDelivered) == 1,
                "spool message should be marked delivered after hook-check");
  HC_ASSERT_MSG(spool.query_count(kCountWaiting) == 0,
                "no pending messages should remain after hook-check");
}

void hook_check_clears_idle_ready() {
  SandboxHome home = setup_home();
  const auto perch = setup_agent(home.path(), "idle-agent", "test-session-idle-003");
  write_marker(perch / ".idle-ready");
  // Proves the marker was there before the run, so its absence afterwards is the work of
  // hook-check.
  HC_ASSERT(path_exists(perch / ".idle-ready"));

  HookOutput out = run_hook_check(home.path(), "test-session-idle-003");

  HC_ASSERT_EQ(out.code, 0);
  HC_ASSERT_MSG(!path_exists(perch / ".idle-ready"),
                ".idle-ready should be cleared by hook-check (agent is busy)");
}

void session_cache_populated_on_lookup() {
  SandboxHome home = setup_home();
  setup_agent(home.path(), "cache-agent", "test-session-cache-006");
  const auto cache = home.path() / ".qet" / "quarvery" / ".session-cache";
  // The cache must be missing first, or finding it after the run would not show that the lookup
  // wrote it.
  HC_ASSERT_MSG(!path_exists(cache), "session cache should not pre-exist");

  HookOutput out = run_hook_check(home.path(), "test-session-cache-006");

  HC_ASSERT_EQ(out.code, 0);
  HC_ASSERT_MSG(path_exists(cache), "session cache should be populated after hook-check lookup");
  const std::string text = read_utf8_file(cache);
  // Only the presence of both ids is checked, first the session and then the agent, so the case
  // does not depend on how the cache lays out its entries.
  HC_ASSERT_MSG(contains(text, "test-session-cache-006"),
                "session cache should contain the session_id, got: " + text);
  HC_ASSERT_MSG(contains(text, "cache-agent"),
                "session cache should map session_id to quarv_id, got: " + text);
}

}  // namespace hook_chain
