// The whole life of one message: deliver, then hook-check hands it over and
// clears the markers, then hook-idle marks the agent idle without repeating
// it.
#include <string>

#include "cases/case_table.h"
#include "cases/deliver.h"
#include "driver/hook_driver.h"
#include "runner/assertions.h"
#include "sandbox/sandbox.h"

namespace hook_chain {

namespace {

bool contains(const std::string& text, const char* needle) {
  return text.find(needle) != std::string::npos;
}

}  // namespace

// Runs the three commands in order on one home, since each step relies on the state the step
// before it left in the agent's perch directory.
void full_hook_chain_deliver_check_idle() {
  SandboxHome home = setup_home();
  const auto perch = setup_agent(home.path(), "chain-agent", "test-session-chain-007");

  HookOutput delivered =
      run_deliver(home.path(), "chain-agent", "test-sender", "Chain test message\n");
  HC_ASSERT_MSG(delivered.code == 0, "deliver should exit 0, stderr: " + delivered.stderr);
  // Seen here first, so its absence after hook-check shows that it was cleared rather than never
  // raised.
  HC_ASSERT_MSG(path_exists(perch / ".has-messages"), ".has-messages should be set after deliver");

  HookOutput check = run_hook_check(home.path(), "test-session-chain-007");
  HC_ASSERT_EQ(check.code, 0);
  // The needle leaves out the newline that was sent, so the check holds whether or not the output
  // ends with one.
  HC_ASSERT_MSG(contains(check.stdout, "Chain test message"),
                "hook-check should output the delivered message, got: " + check.stdout);
  HC_ASSERT(!path_exists(perch / ".has-messages"));
  // With the marker absent here, the one found at the end must come from hook-idle.
  HC_ASSERT(!path_exists(perch / ".idle-ready"));

  HookOutput idle = run_hook_idle(home.path(), "test-session-chain-007");
  HC_ASSERT_EQ(idle.code, 0);
  HC_ASSERT_MSG(!contains(idle.stdout, "Chain test message"),
                "hook-idle should NOT re-output already drained messages");
  HC_ASSERT_MSG(path_exists(perch / ".idle-ready"), ".idle-ready should be set after hook-idle");
}

}  // namespace hook_chain
