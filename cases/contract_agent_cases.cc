// Contract cases on several agents in one home: each command acts on the
// agent it is about (the session's, or the named recipient) and leaves every
// other agent's markers and messages alone. The agent a command is not about
// sorts first, so a tool that takes the first agent it finds is caught.
#include <string>

#include "cases/contract_support.h"
#include "cases/contract_table.h"
#include "cases/deliver.h"
#include "runner/assertions.h"
#include "sandbox/sandbox.h"

namespace hook_chain {

// Stops the second of two agents and looks at both perches. A tool that marks the first agent
// fails the check on own; one that marks both passes that and fails the check on other.
void hook_idle_marks_only_its_own_agent_idle() {
  SandboxHome home = setup_home();
  const auto other = setup_agent(home.path(), "a-busy-agent", "test-session-idle-pair-053");
  const auto own = setup_agent(home.path(), "b-stopping-agent", "test-session-idle-pair-054");

  HookOutput out = run_hook_idle(home.path(), "test-session-idle-pair-054");
  expect_exit_zero(out, "hook-idle", "hook-idle should always exit 0");
  HC_ASSERT_MSG(path_exists(own / ".idle-ready"),
                "hook-idle should mark its session's agent idle (.idle-ready), not another");
  HC_ASSERT_MSG(!path_exists(other / ".idle-ready"),
                "hook-idle should mark only its session's agent idle, but another agent got "
                ".idle-ready");
}

// Checks the recipient twice over: by the markers right after deliver, then by what each agent's
// hook-check prints, which also shows a message stored in the wrong place under the right marker.
void deliver_stores_only_with_the_named_recipient() {
  SandboxHome home = setup_home();
  const auto other = setup_agent(home.path(), "a-bystander-agent", "test-session-recipient-055");
  const auto named = setup_agent(home.path(), "b-recipient-agent", "test-session-recipient-056");
  const std::string text = "For the named recipient only";

  HookOutput delivered = run_deliver(home.path(), "b-recipient-agent", "pair-sender", text);
  expect_exit_zero(delivered, "deliver", "deliver should store the text it is given");
  HC_ASSERT_MSG(path_exists(named / ".has-messages"),
                "deliver should raise the named recipient's .has-messages");
  HC_ASSERT_MSG(!path_exists(other / ".has-messages"),
                "deliver should raise only the named recipient's .has-messages, but another "
                "agent's was raised");

  // The bystander asks first, while the message is still waiting. After the recipient's hook-check
  // it might already be drained, and a quiet bystander would prove less.
  HookOutput bystander = run_hook_check(home.path(), "test-session-recipient-055");
  expect_exit_zero(bystander, "hook-check", "hook-check should always exit 0");
  expect_quiet(bystander,
               "deliver should store the message with the named recipient only, but another "
               "agent's hook-check printed");
  HookOutput recipient = run_hook_check(home.path(), "test-session-recipient-056");
  // Shared by the next two checks, so a failed exit and a missing text report the same broken
  // promise.
  const char* promise = "deliver should store the message with the named recipient";
  expect_exit_zero(recipient, "hook-check", promise);
  expect_handed_over(recipient, {text}, {}, promise);
}

// Gives both agents both markers, then runs hook-check for the second one's session only.
void hook_check_clears_only_its_own_markers() {
  SandboxHome home = setup_home();
  const auto other = setup_agent(home.path(), "a-resting-agent", "test-session-markers-057");
  const auto own = setup_agent(home.path(), "b-working-agent", "test-session-markers-058");
  // Only the other agent gets a message, so its .has-messages is still true after the run and has
  // to stay.
  plant_waiting(other, {{"marker-sender", "Waiting for the resting agent"}});
  // Both perches start with the same markers, so any difference afterwards comes from the
  // hook-check run.
  for (const auto& perch : {other, own}) {
    write_marker(perch / ".idle-ready");
    write_marker(perch / ".has-messages");
  }

  HookOutput out = run_hook_check(home.path(), "test-session-markers-058");
  expect_exit_zero(out, "hook-check", "hook-check should always exit 0");
  // Shows that the command did clear something; without it, a hook-check that touches no markers
  // would pass the two checks below.
  HC_ASSERT_MSG(!path_exists(own / ".idle-ready"),
                ".idle-ready should be cleared by hook-check for its own agent");
  HC_ASSERT_MSG(path_exists(other / ".idle-ready"),
                "hook-check should clear only its own agent's .idle-ready, but another idle "
                "agent's is gone");
  HC_ASSERT_MSG(path_exists(other / ".has-messages"),
                "hook-check should clear only its own agent's .has-messages, but that of another "
                "agent with a waiting message is gone");
}

}  // namespace hook_chain
