/*
 * Turns a comma-separated text into a set of choices. A name's position in the table is its enum
 * value, and parsing adds every choice through ChoiceSet::add, so an implied choice comes along
 * with the one that needs it.
 */
#include "choices.h"

namespace contrary_quarv {

const std::vector<std::string_view>& choice_names() {
  // Same order and length as Choice, since an index here is cast to it: "spool_in_wal_mode" at 3
  // becomes kSpoolInWalMode.
  static const std::vector<std::string_view> names = {
      "deliver_to_inbox",
      "check_claims_inbox",
      "agents_live_while_pid_lives",
      "spool_in_wal_mode",
      "files_beside_its_own",
      "session_cache_in_lines",
      "batches_by_count_and_bytes",
      "session_from_environment_first",
      "slow_commands",
      "chatter_on_stderr",
      "markers_with_content",
      "idle_keeps_existing_idle_ready",
      "keeps_for_unregistered",
      "drops_delivered_rows",
      "ascii_json_under_c_locale",
  };
  return names;
}

void ChoiceSet::add(Choice c) {
  on_.set(static_cast<size_t>(c));
  // Messages in the inbox reach the agent only through a hook-check that
  // takes them from there: without it a delivered message would wait forever.
  if (c == Choice::kDeliverToInbox) on_.set(static_cast<size_t>(Choice::kCheckClaimsInbox));
}

ParsedChoices parse_choices(std::string_view text) {
  ParsedChoices parsed;
  if (text == "all") {
    for (size_t i = 0; i < kChoiceCount; ++i) parsed.set.add(static_cast<Choice>(i));
    return parsed;
  }
  const auto& names = choice_names();
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view name = text.substr(0, comma);
    // Without a comma, name already holds all that is left, and the emptied text ends the loop.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (name.empty()) continue;
    size_t i = 0;
    while (i < names.size() && names[i] != name) ++i;
    if (i == names.size()) {
      // The set keeps the names added before the unknown one, so look at error first.
      parsed.error = "unknown choice '" + std::string(name) + "'";
      return parsed;
    }
    parsed.set.add(static_cast<Choice>(i));
  }
  return parsed;
}

}  // namespace contrary_quarv
