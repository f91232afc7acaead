/*
 * Builds the list of contract cases on first use and hands out a read-only view of it. The cases
 * named one by one come first, and those generated by five group functions follow in the order the
 * groups are listed.
 */
#include "cases/contract_table.h"

namespace hook_chain {

std::span<const TestCase> contract_cases() {
  // A static local is initialised once, even when threads race to it, and is never changed
  // afterwards, so the returned span stays valid for later callers.
  static const std::vector<TestCase> kCases = [] {
    // Each entry is the reported name, the function to run and the flag that marks it ignored; a
    // new case needs true here to stay out of a normal run.
    std::vector<TestCase> cases = {
        {"hook_check_hands_over_every_waiting_message", hook_check_hands_over_every_waiting_message,
         true},
        {"hook_check_serves_only_its_own_agent", hook_check_serves_only_its_own_agent, true},
        {"hook_check_follows_a_moved_session", hook_check_follows_a_moved_session, true},
        {"hook_check_hands_over_several_deliveries", hook_check_hands_over_several_deliveries,
         true},
        {"hook_idle_leaves_waiting_messages_for_hook_check",
         hook_idle_leaves_waiting_messages_for_hook_check, true},
        {"hook_check_accepts_a_full_host_event", hook_check_accepts_a_full_host_event, true},
        {"hook_idle_accepts_a_full_host_event", hook_idle_accepts_a_full_host_event, true},
        {"deliver_and_hook_check_hand_over_each_message_once",
         deliver_and_hook_check_hand_over_each_message_once, true},
        {"hook_check_hands_over_rows_planted_while_it_runs",
         hook_check_hands_over_rows_planted_while_it_runs, true},
        {"hook_check_hands_over_hundreds_of_waiting_messages",
         hook_check_hands_over_hundreds_of_waiting_messages, true},
        {"hook_check_hands_over_deliveries_beside_waiting_rows",
         hook_check_hands_over_deliveries_beside_waiting_rows, true},
        {"has_messages_tells_the_truth_after_every_command",
         has_messages_tells_the_truth_after_every_command, true},
        {"hook_idle_marks_only_its_own_agent_idle", hook_idle_marks_only_its_own_agent_idle, true},
        {"deliver_stores_only_with_the_named_recipient",
         deliver_stores_only_with_the_named_recipient, true},
        {"hook_check_clears_only_its_own_markers", hook_check_clears_only_its_own_markers, true},
    };
    // Group entries are copied as they are, so each group must set its own ignored flag.
    for (auto group : {damaged_state_cases(), hostile_body_cases(), delivered_text_cases(),
                       unreadable_stdout_cases(), bad_event_cases()})
      cases.insert(cases.end(), group.begin(), group.end());
    return cases;
  }();
  return kCases;
}

}  // namespace hook_chain
