/*
 * Maps the text of a promise to a description of the cases that state it, so that a report can
 * quote both. The table is fixed at compile time and is searched from the top by exact comparison.
 * Its keys are the same sentences that model/promises.cc puts first in each Violation, so a key
 * and its uses must change together. Within a row, neighbouring string literals join into one
 * source, so a piece that runs on into the next must carry its own space.
 */
#include "model/promise_sources.h"

#include <utility>

namespace hook_chain::model {

namespace {

// One row a promise; docs/exploration.md gives the same table with what
// each check leaves free.
constexpr std::pair<std::string_view, std::string_view> kSources[] = {
    {"hooks exit 0",
     "hook_check_no_messages_returns_empty and hook_idle_sets_idle_ready (exit 0 in every case); "
     "docs/contract.md: hook_check_tolerates_*, hook_idle_tolerates_*, hooks_tolerate_*"},
    {"deliver exits 0", "full_hook_chain_deliver_check_idle (deliver exits 0)"},
    {"every command ends on its own within the bound",
     "docs/contract.md: every tool command is bounded (--tool-timeout)"},
    {"hook-check prints nothing but a hand-over the host can read",
     "hook_check_drains_pending_message (hookSpecificOutput, quarv_messages, the body); "
     "docs/contract.md: how a case reads the hook output"},
    {"hook-check prints nothing when it hands nothing over",
     "hook_check_no_messages_returns_empty (nothing waits: stdout empty after trimming white "
     "space)"},
    {"hook-check hands over waiting messages",
     "hook_check_drains_pending_message; docs/contract.md: "
     "hook_check_hands_over_hundreds_of_waiting_messages (batches while .has-messages stays "
     "raised)"},
    {"every message is handed over whole",
     "docs/contract.md: hook_check_keeps_body_* and deliver_keeps_* (only a final line feed of a "
     "delivered text may go)"},
    {"every message is handed over exactly once",
     "docs/contract.md: hook_check_hands_over_every_waiting_message, "
     "deliver_and_hook_check_hand_over_each_message_once; hook_idle_leaves_messages_for_poll and "
     "full_hook_chain_deliver_check_idle (no message printed again)"},
    {"a message goes only to the agent it was for",
     "docs/contract.md: hook_check_serves_only_its_own_agent, "
     "deliver_stores_only_with_the_named_recipient, hook_check_follows_a_moved_session"},
    {"every message is handed over, to the agent it was for",
     "full_hook_chain_deliver_check_idle (the text reaches the agent's next hook-check); "
     "docs/contract.md: hook_check_hands_over_hundreds_of_waiting_messages, "
     "hook_check_keeps_messages_when_stdout_is_*"},
    {"hook-idle prints nothing",
     "hook_idle_sets_idle_ready, hook_idle_leaves_messages_for_poll (nothing on stdout)"},
    {".has-messages tells the truth",
     "full_hook_chain_deliver_check_idle, hook_check_drains_pending_message; docs/contract.md: "
     "has_messages_tells_the_truth_after_every_command, hook_check_clears_only_its_own_markers, "
     "deliver_stores_only_with_the_named_recipient"},
    {".idle-ready tells the truth",
     "hook_idle_sets_idle_ready, hook_check_clears_idle_ready; docs/contract.md: "
     "hook_idle_marks_only_its_own_agent_idle, hook_check_clears_only_its_own_markers"},
    {"a handed-over spool row is marked delivered",
     "hook_check_drains_pending_message (the planted row: delivered = 1, none left at 0); "
     "docs/contract.md: hook_check_serves_only_its_own_agent (another agent's hook-check leaves "
     "it so). Once a later command of its agent ran, the row may go, but never back to 0: "
     "hook_check_hands_over_every_waiting_message (a second hook-check hands nothing over "
     "again)"},
    {"hook-idle leaves inbox files for the poll",
     "hook_idle_leaves_messages_for_poll (the inbox keeps its .msg entry)"},
    {"only an inbox file whose extension is msg is a message",
     "hook_idle_leaves_messages_for_poll (inbox messages are the entries whose extension is "
     "exactly msg); docs/contract.md: entries of an inbox under another extension"},
    {"hook-check records the session's agent in the session cache",
     "session_cache_populated_on_lookup (the cache holds the session id and the agent id); "
     "docs/contract.md: hook_check_follows_a_moved_session"},
};

}  // namespace

// The result points into a string literal, so it stays valid for the whole run and the caller need
// not copy it or keep `promise` alive.
std::string_view promise_source(std::string_view promise) {
  // The whole text must match, byte for byte: "hook-idle prints nothing" finds its row, while
  // "hook-idle prints" or a different capital finds none. The first match wins, so a second row
  // under the same name would never be reached; further cases for a promise belong in the source
  // of its one row.
  for (const auto& [name, source] : kSources)
    if (name == promise) return source;
  // A promise without a row is no error: the caller gets an empty view and can tell by empty()
  // that there is no source to name.
  return {};
}

}  // namespace hook_chain::model
