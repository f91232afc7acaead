/*
 * Gathers the case functions into one constant table, each beside its name as text, and hands out
 * a view of it.
 */
#include "cases/case_table.h"

namespace hook_chain {

std::span<const TestCase> all_cases() {
  // Static storage keeps the array alive after the return; the span only points at its elements.
  static constexpr TestCase kCases[] = {
      {"hook_check_no_messages_returns_empty", hook_check_no_messages_returns_empty},
      {"hook_check_drains_pending_message", hook_check_drains_pending_message},
      {"hook_check_clears_idle_ready", hook_check_clears_idle_ready},
      {"session_cache_populated_on_lookup", session_cache_populated_on_lookup},
      {"hook_idle_sets_idle_ready", hook_idle_sets_idle_ready},
      {"hook_idle_leaves_messages_for_poll", hook_idle_leaves_messages_for_poll},
      {"full_hook_chain_deliver_check_idle", full_hook_chain_deliver_check_idle},
  };
  return kCases;
}

}  // namespace hook_chain
