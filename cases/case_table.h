// The seven hook-chain cases and the table the runner receives. Each case
// builds its own sandbox home, registers one agent and drives the tool; cases
// share no state and may run on any thread at the same time.
#pragma once

#include <span>

#include "runner/test_case.h"

namespace hook_chain {

// hook-check (hook_check_cases.cc)
void hook_check_no_messages_returns_empty();
void hook_check_drains_pending_message();
void hook_check_clears_idle_ready();
void session_cache_populated_on_lookup();

// hook-idle (hook_idle_cases.cc)
void hook_idle_sets_idle_ready();
void hook_idle_leaves_messages_for_poll();

// deliver, hook-check and hook-idle in sequence (chain_case.cc)
void full_hook_chain_deliver_check_idle();

std::span<const TestCase> all_cases();

}  // namespace hook_chain
