// The contract cases: the tool's promises beyond the seven cases' happy paths
// (several messages, several agents, moved sessions, hostile bodies, bad and
// full events, concurrency, damaged state). The runner ignores them unless asked for. Like
// the seven, each builds its own sandbox and shares nothing with the others.
#pragma once

#include <span>
#include <vector>

#include "runner/test_case.h"

namespace hook_chain {

// Who gets which message, and how often (contract_delivery_cases.cc)
void hook_check_hands_over_every_waiting_message();
void hook_check_serves_only_its_own_agent();
void hook_check_follows_a_moved_session();
void hook_check_hands_over_several_deliveries();
void hook_idle_leaves_waiting_messages_for_hook_check();

// Events (contract_event_cases.cc)
void hook_check_accepts_a_full_host_event();
void hook_idle_accepts_a_full_host_event();
std::vector<TestCase> bad_event_cases();  // one case per bad event and hook

// Bodies that are hard to carry, one case each (contract_body_cases.cc)
std::vector<TestCase> hostile_body_cases();

// Concurrent deliver or planting and hook-check (contract_concurrency_case.cc)
void deliver_and_hook_check_hand_over_each_message_once();
void hook_check_hands_over_rows_planted_while_it_runs();

// What becomes of a message (contract_message_cases.cc)
std::vector<TestCase> delivered_text_cases();  // one case per text deliver must keep
void hook_check_hands_over_hundreds_of_waiting_messages();
void hook_check_hands_over_deliveries_beside_waiting_rows();
void has_messages_tells_the_truth_after_every_command();

// Several agents in one home (contract_agent_cases.cc)
void hook_idle_marks_only_its_own_agent_idle();
void deliver_stores_only_with_the_named_recipient();
void hook_check_clears_only_its_own_markers();

// Damaged state and a host that cannot read (contract_state_cases.cc)
std::vector<TestCase> damaged_state_cases();      // one case per kind of damage
std::vector<TestCase> unreadable_stdout_cases();  // stdout closed, stdout broken

// Every contract case, each marked ignored.
std::span<const TestCase> contract_cases();

}  // namespace hook_chain
