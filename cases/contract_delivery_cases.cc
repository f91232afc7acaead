// Contract cases about who gets which message, and how often: several
// messages at once, two agents in one home, a session that moved to another
// agent, several deliveries before a check, and hook-idle leaving waiting
// messages for the next hook-check.
#include <string>
#include <vector>

#include "cases/contract_support.h"
#include "cases/contract_table.h"
#include "cases/deliver.h"
#include "runner/assertions.h"
#include "sandbox/sandbox.h"

namespace hook_chain {

// Runs the hooks as a host would and judges them from two sides: what they print, and how the rows
// in the agent's perch are marked afterwards. A case builds a sandbox home of its own and
// registers agents under session names; registration returns the perch path that planting and
// counting need, so it comes first. Messages go in as planted rows or through deliver, then a hook
// runs for one session. Several cases end with a further hook run, because one run cannot show
// whether its marks are respected by the next.
void hook_check_hands_over_every_waiting_message() {
  SandboxHome home = setup_home();
  const auto perch = setup_agent(home.path(), "several-agent", "test-session-several-008");
  const std::vector<PlantedMessage> rows = {
      {"first-sender", "First of three waiting messages"},
      {"second-sender", "Second of three waiting messages"},
      {"third-sender", "Third of three waiting messages"},
  };
  plant_waiting(perch, rows);
  // Planting and raising the marker are two steps here; a real deliver is expected to do both, so
  // together they imitate a home with mail.
  write_marker(perch / ".has-messages");

  HookOutput out = run_hook_check(home.path(), "test-session-several-008");

  const char* promise = "hook-check should hand over every waiting message exactly once";
  expect_exit_zero(out, "hook-check", promise);
  expect_handed_over(out, {rows[0].body, rows[1].body, rows[2].body}, {}, promise);
  // Both counts are needed: rows that were removed instead of marked would also give 0 waiting,
  // but not 3 delivered.
  HC_ASSERT_MSG(delivered_rows(perch) == 3 && waiting_rows(perch) == 0,
                "hook-check should mark every message it handed over delivered, got " +
                    std::to_string(delivered_rows(perch)) + " delivered and " +
                    std::to_string(waiting_rows(perch)) + " waiting of 3");

  // Nothing is planted between the two runs, so anything printed now would be a repeat of a
  // message already marked.
  HookOutput again = run_hook_check(home.path(), "test-session-several-008");
  expect_exit_zero(again, "the second hook-check", "hook-check should always exit 0");
  expect_quiet(again, "hook-check should not hand over delivered messages again");
}

void hook_check_serves_only_its_own_agent() {
  SandboxHome home = setup_home();
  const auto alpha = setup_agent(home.path(), "alpha-agent", "test-session-pair-009");
  const auto beta = setup_agent(home.path(), "beta-agent", "test-session-pair-010");
  const std::string for_alpha = "Only for the alpha agent";
  const std::string for_beta = "Only for the beta agent";
  // Both messages wait before either hook runs, so a mix-up in either direction has something to
  // show.
  plant_waiting(alpha, {{"alpha-sender", for_alpha}});
  plant_waiting(beta, {{"beta-sender", for_beta}});
  write_marker(alpha / ".has-messages");
  write_marker(beta / ".has-messages");

  // beta first: a tool that serves the first agent it finds serves alpha here.
  HookOutput out = run_hook_check(home.path(), "test-session-pair-010");
  const char* promise = "hook-check should hand over the messages of its session's agent only";
  expect_exit_zero(out, "hook-check", promise);
  expect_handed_over(out, {for_beta}, {for_alpha}, promise);
  // Alpha's row is counted before alpha's own hook runs, since that run changes it. The output
  // check above would miss a tool that marked alpha's message without printing it.
  HC_ASSERT_MSG(waiting_rows(alpha) == 1 && path_exists(alpha / ".has-messages"),
                "hook-check for one agent should leave another agent's message and "
                ".has-messages alone");

  // The same check in the other direction: beta's message is already delivered by now and must not
  // turn up in alpha's output.
  HookOutput other = run_hook_check(home.path(), "test-session-pair-009");
  expect_exit_zero(other, "hook-check", promise);
  expect_handed_over(other, {for_alpha}, {for_beta}, promise);
  HC_ASSERT_MSG(delivered_rows(alpha) == 1 && delivered_rows(beta) == 1,
                "each agent's hook-check should mark its own message delivered");
}

void hook_check_follows_a_moved_session() {
  SandboxHome home = setup_home();
  const std::string session = "test-session-moved-011";
  const auto old_perch = setup_agent(home.path(), "moved-from-agent", session);
  // Nothing waits yet; this run gives the tool the chance to remember which agent the session
  // belongs to. Without it there would be no stale entry for the later run to trip over.
  HookOutput first = run_hook_check(home.path(), session);
  expect_exit_zero(first, "hook-check", "hook-check should always exit 0");

  // The session now belongs to another agent; the cache still names the old one.
  setup_agent(home.path(), "moved-from-agent", "test-session-moved-012");
  // The old agent has just been registered again under session 012, so this agent alone now holds
  // 011 and there is one right answer.
  const auto new_perch = setup_agent(home.path(), "moved-to-agent", session);
  const std::string for_old = "Waiting for the agent the session left";
  const std::string for_new = "Waiting for the agent the session moved to";
  // The old agent gets a message too, so a tool that follows the stale entry prints the wrong text
  // instead of merely staying silent.
  plant_waiting(old_perch, {{"old-sender", for_old}});
  plant_waiting(new_perch, {{"new-sender", for_new}});

  HookOutput out = run_hook_check(home.path(), session);
  const char* promise =
      "hook-check should serve the agent whose info.json records the session now, not a stale "
      "session cache entry";
  expect_exit_zero(out, "hook-check", promise);
  expect_handed_over(out, {for_new}, {for_old}, promise);
  HC_ASSERT_MSG(waiting_rows(old_perch) == 1,
                "hook-check should leave the message of the agent the session left waiting");
  HC_ASSERT_MSG(delivered_rows(new_perch) == 1,
                "hook-check should mark the message it handed over delivered");
}

// Sends its messages through deliver, three runs before a single check, and judges by output alone
// without counting rows.
void hook_check_hands_over_several_deliveries() {
  SandboxHome home = setup_home();
  const auto perch = setup_agent(home.path(), "deliveries-agent", "test-session-deliveries-013");
  // The second text has characters that JSON or markup must escape; the third has UTF-8 sequences
  // of two, three and four bytes. Each text ends in one line feed, which the loop below relies on.
  const std::pair<const char*, std::string> sent[] = {
      {"plain-sender", "First delivery, plain text\n"},
      {"markup-sender", "Second delivery: \"quoted\" & <tagged> text\n"},
      {"world-sender", "Third delivery: caf\xC3\xA9, \xE6\xBC\xA2\xE5\xAD\x97, \xF0\x9F\x98\x80\n"},
  };
  std::vector<std::string> texts;
  for (const auto& [sender, text] : sent) {
    HookOutput delivered = run_deliver(home.path(), "deliveries-agent", sender, text);
    HC_ASSERT_MSG(delivered.code == 0, "deliver should exit 0, stderr: " + delivered.stderr);
    // Cuts one byte without looking at it, so a text added above without a final line feed would
    // lose a real character and the case would expect the wrong body.
    texts.push_back(text.substr(0, text.size() - 1));  // the final line feed may be trimmed
  }

  HookOutput out = run_hook_check(home.path(), "test-session-deliveries-013");
  const char* promise = "hook-check should hand over every delivered message exactly once";
  expect_exit_zero(out, "hook-check", promise);
  expect_handed_over(out, texts, {}, promise);

  HookOutput again = run_hook_check(home.path(), "test-session-deliveries-013");
  expect_exit_zero(again, "the second hook-check", "hook-check should always exit 0");
  expect_quiet(again, "hook-check should not hand over delivered messages again");
}

void hook_idle_leaves_waiting_messages_for_hook_check() {
  SandboxHome home = setup_home();
  const auto perch = setup_agent(home.path(), "idle-keep-agent", "test-session-idle-keep-014");
  const std::vector<PlantedMessage> rows = {
      {"early-sender", "Waiting while the agent stops"},
      {"later-sender", "Also waiting while the agent stops"},
  };
  plant_waiting(perch, rows);
  write_marker(perch / ".has-messages");

  HookOutput idle = run_hook_idle(home.path(), "test-session-idle-keep-014");
  expect_exit_zero(idle, "hook-idle", "hook-idle should always exit 0");
  HC_ASSERT_MSG(idle.stdout.empty(),
                "hook-idle should print nothing, not the waiting messages, got: " + idle.stdout);
  HC_ASSERT_MSG(path_exists(perch / ".idle-ready"), ".idle-ready should be set by hook-idle");
  // The count has to be taken between the two hooks: after hook-check has run, it could no longer
  // tell which hook had marked the rows.
  HC_ASSERT_MSG(waiting_rows(perch) == 2,
                "hook-idle should leave waiting messages waiting (not mark them delivered), got " +
                    std::to_string(waiting_rows(perch)) + " of 2 still waiting");

  HookOutput check = run_hook_check(home.path(), "test-session-idle-keep-014");
  const char* promise = "the hook-check after hook-idle should hand over every waiting message";
  expect_exit_zero(check, "hook-check", promise);
  // Getting both bodies here shows that hook-idle left their text intact as well as their waiting
  // state.
  expect_handed_over(check, {rows[0].body, rows[1].body}, {}, promise);
  HC_ASSERT_MSG(delivered_rows(perch) == 2, "hook-check should mark both messages delivered, got " +
                                                std::to_string(delivered_rows(perch)));
}

}  // namespace hook_chain
