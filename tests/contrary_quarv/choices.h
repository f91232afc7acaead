// The free choices contrary_quarv makes where the stand-in makes the other
// one, named in HOOK_CHAIN_CHOICES ("a,b,c" or "all"). Each is sound by the
// contract: a tool that makes it keeps every promise the suite checks, so
// hook_chain must pass against it. Pure; thread-safe.
#pragma once

#include <bitset>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace contrary_quarv {

enum class Choice : size_t {
  kDeliverToInbox,               // deliver writes an inbox file, not a spool row
  kCheckClaimsInbox,             // hook-check takes inbox files into the spool first
  kAgentsLiveWhilePidLives,      // an agent whose info.json pid is gone is not registered
  kSpoolInWalMode,               // the spool is kept in WAL journal mode
  kFilesBesideItsOwn,            // README, lock files, sent copies beside the agents
  kSessionCacheInLines,          // the session cache as "session<TAB>agent" lines
  kBatchesByCountAndBytes,       // hook-check hands over 7 rows or 64 KiB at most
  kSessionFromEnvironmentFirst,  // QUARV_SESSION_ID over the event's session_id
  kSlowCommands,                 // 30 to 80 ms of sleep before and after
  kChatterOnStderr,              // log lines with colour on stderr
  kMarkersWithContent,           // raised markers hold text
  kIdleKeepsExistingIdleReady,   // hook-idle leaves an existing .idle-ready as it was
  kKeepsForUnregistered,         // deliver to an id not registered yet keeps the message
  kDropsDeliveredRows,           // hook-check first deletes the rows earlier calls delivered
  kAsciiJsonUnderCLocale,        // under the C locale, hook-check's JSON has \u escapes only
  kCount
};

constexpr size_t kChoiceCount = static_cast<size_t>(Choice::kCount);

// The name of each choice, in the order of Choice.
const std::vector<std::string_view>& choice_names();

class ChoiceSet {
 public:
  bool has(Choice c) const { return on_.test(static_cast<size_t>(c)); }
  bool empty() const { return on_.none(); }
  void add(Choice c);

 private:
  std::bitset<kChoiceCount> on_;
};

struct ParsedChoices {
  ChoiceSet set;
  std::string error;  // non-empty: the text named a choice that does not exist
};

// Comma-separated names, or "all"; empty names (",,", a trailing comma) are
// skipped, so "" is the plain stand-in.
ParsedChoices parse_choices(std::string_view text);

}  // namespace contrary_quarv
