#include "cases/contract_table.h"

namespace hook_chain {

std::span<const TestCase> contract_cases() {
  static const std::vector<TestCase> kCases = [] {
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
    };
    for (auto group : {hostile_body_cases(), bad_event_cases()})
      cases.insert(cases.end(), group.begin(), group.end());
    return cases;
  }();
  return kCases;
}

}  // namespace hook_chain
