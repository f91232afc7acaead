/*
 * Turns a generated day into the text that progress news, failure reports and kept days show. An
 * optional line about the host comes first, then one numbered entry per step, whose wording is
 * picked by the step's kind. Steps refer to agents by number, so the whole day is handed down to
 * turn those numbers into ids, and ids, sessions and message texts go through one quoting helper.
 * The wording is also data: a kept day stores this text and its replay compares it, so rewording
 * anything here makes older kept days count as redrawn.
 */
#include "explore/describe.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "explore/home_state.h"
#include "text/path_text.h"

namespace hook_chain::explore {
namespace {

// Counted in bytes of the raw text, before JSON escaping, so the literal printed can be longer
// than this.
constexpr size_t kShown = 60;

// A JSON string literal of at most kShown bytes of `text` (cut at a
// character), with the full size when it was cut.
std::string quoted(const std::string& text) {
  size_t cut = std::min(text.size(), kShown);
  // text[cut] is the first byte left out. While it is a UTF-8 continuation byte (10xxxxxx), the
  // cut lies inside a character and moves back. With a three-byte character at bytes 59 to 61, cut
  // goes from 60 to 59 and the whole character is dropped.
  while (cut < text.size() && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
    --cut;
  // The replace handler matters: by default dump throws on invalid UTF-8, which a day's texts may
  // hold, while here such bytes become U+FFFD. Escaping also keeps a line break in a text from
  // splitting the entry.
  std::string shown = nlohmann::json(text.substr(0, cut))
                          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (cut < text.size()) shown += "... (" + std::to_string(text.size()) + " bytes)";
  return shown;
}

const char* form_name(JsonForm form) {
  static const char* const kNames[] = {"compact",
                                       "indented",
                                       "reordered",
                                       "with extra members",
                                       "\\u-escaped",
                                       "with members of every JSON type",
                                       "indented, lines ending in CR LF"};
  // Catches a form added without a name, but not a changed order: the enum's value is the index,
  // so both lists must be kept in step.
  static_assert(std::size(kNames) == static_cast<size_t>(JsonForm::kCount));
  return kNames[static_cast<int>(form)];
}

// The agent at `index` of the day's registrations, by its id.
std::string agent(const Day& day, int index) {
  // Counts agents across all steps, not within one. If the first two registrations bring 2 and 3
  // agents, index 3 is the second agent of the second registration.
  int at = 0;
  for (const Step& s : day.steps)
    for (const NewAgent& a : s.agents)
      if (at++ == index) return quoted(a.id);
  // Reached when the day registers no agent with that index; the number shown is one-based, so
  // index 3 reads as agent #4.
  return "agent #" + std::to_string(index + 1);
}

std::string line(const Day& day, const Step& s) {
  switch (s.kind) {
    case StepKind::kRegister: {
      std::string out = "register " + std::to_string(s.agents.size()) + " agent(s):";
      // Names at most four agents to keep the entry short; six agents give four names and then
      // "and 2 more".
      for (size_t i = 0; i < s.agents.size() && i < 4; ++i)
        out += (i ? "," : "") + std::string(" ") + quoted(s.agents[i].id) + " with session " +
               quoted(s.agents[i].session) +
               (s.agents[i].info_form != JsonForm::kCompact
                    ? std::string(" (info.json ") + form_name(s.agents[i].info_form) + ")"
                    : "");
      if (s.agents.size() > 4) out += ", and " + std::to_string(s.agents.size() - 4) + " more";
      return out;
    }
    case StepKind::kMoveSession:
      // A negative s.other means that no second agent receives a session in exchange, so that half
      // is left out.
      return "move session " + quoted(s.session) + " to " + agent(day, s.agent) +
             (s.other >= 0 ? "; " + agent(day, s.other) + " gets session " + quoted(s.other_session)
                           : "");
    case StepKind::kDeliver:
      // A negative s.agent marks a recipient that is not registered yet, so the raw id is shown
      // instead of a lookup. The step must carry at least one text, as the first is read
      // unchecked.
      return "deliver to " +
             (s.agent < 0 ? quoted(s.recipient) + " (no agent has that id yet)"
                          : agent(day, s.agent)) +
             " from " + quoted(s.sender) + ": " + quoted(s.texts[0]) +
             (s.again ? " (again: the same text as before)" : "");
    case StepKind::kPlantRows:
      // Only the first text is quoted, and it must exist; the dots stand for the others.
      // Consecutive ids from 2^31 - 2 leave the signed 32-bit range at the third row, and those
      // from 2^32 - 1 leave the unsigned range at the second.
      return "plant " + std::to_string(s.texts.size()) + " waiting spool row(s) for " +
             agent(day, s.agent) + " and raise .has-messages: " + quoted(s.texts[0]) +
             (s.texts.size() > 1 ? ", ..." : "") +
             (s.row_ids == RowIds::kPast2To31   ? "; ids from 2^31 - 2 on"
              : s.row_ids == RowIds::kPast2To32 ? "; ids from 2^32 - 1 on"
                                                : "") +
             (s.row_time == RowTime::kNowSeconds        ? "; created_at now, in seconds"
              : s.row_time == RowTime::kNowMilliseconds ? "; created_at now, in milliseconds"
                                                        : "") +
             (s.wal ? "; the spool in WAL mode" : "");
    case StepKind::kPlantInbox: {
      std::string text = s.texts.size() == 1 ? "plant an inbox file for " + agent(day, s.agent)
                                             : "plant " + std::to_string(s.texts.size()) +
                                                   " inbox files for " + agent(day, s.agent);
      text += " from " + quoted(s.sender) + ":";
      for (size_t i = 0; i < s.texts.size(); ++i) text += (i ? ", " : " ") + quoted(s.texts[i]);
      const auto beside = not_message_files(s);
      // The first name carries the introducing phrase and later ones only a comma, so a step
      // without such files adds nothing.
      for (size_t i = 0; i < beside.size(); ++i)
        text += (i                     ? ", "
                 : s.texts.size() == 1 ? "; beside it, no messages: "
                                       : "; beside them, no messages: ") +
                beside[i].name;
      return text;
    }
    case StepKind::kHookCheck:
      // The event's name and the output's state appear only for the values listed, and any other
      // value adds nothing. Shifting by 20 turns bytes into whole MiB, rounding down: 3145728
      // reads as 3.
      return std::string("hook-check for ") + agent(day, s.agent) + " (event " + form_name(s.form) +
             (s.event_name == EventName::kPostToolUse        ? ", hook_event_name PostToolUse"
              : s.event_name == EventName::kUserPromptSubmit ? ", hook_event_name UserPromptSubmit"
              : s.event_name == EventName::kPreToolUse       ? ", hook_event_name PreToolUse"
                                                             : "") +
             (s.tool_output
                  ? ", with " + std::to_string(s.tool_output >> 20) + " MiB of a tool's output"
                  : "") +
             (s.output == Output::kClosed   ? ", stdout closed"
              : s.output == Output::kBroken ? ", stdout a pipe nobody reads"
                                            : "") +
             ")";
    case StepKind::kHookIdle:
      return std::string("hook-idle for ") + agent(day, s.agent) + " (event " + form_name(s.form) +
             ")";
    case StepKind::kBadEvent: {
      // Indexed by the value of s.bad, so the entries must stay in that enum's order.
      static const char* const kBad[] = {"empty stdin",
                                         "not JSON",
                                         "an array",
                                         "a string",
                                         "{}",
                                         "a numeric session id",
                                         "an unknown session",
                                         "session ../../etc",
                                         "invalid UTF-8",
                                         "a huge event"};
      return std::string(s.idle ? "hook-idle" : "hook-check") + " with " +
             kBad[static_cast<int>(s.bad)] + " and QUARV_SESSION_ID unknown";
    }
    case StepKind::kDamage: {
      static const char* const kDamage[] = {
          "the session cache holds random bytes",
          "the session cache is cut in half",
          "the session cache is empty",
          "plain files lie before, among and after the agent directories",
          "directories without info.json lie before, among and after them",
          "directories whose info.json is not JSON lie before, among and after them",
          "directories whose info.json has the wrong types lie before, among and after them",
          "an inbox file that is not UTF-8, beside a directory named 0-odd.msg and a README",
          "a zero-byte spool.db",
          "a spool.db without the messages table",
          "a directory named 0-odd.msg and a README in the inbox"};
      static_assert(std::size(kDamage) == static_cast<size_t>(Damage::kCount));
      // The comparison relies on the enum's order: kinds from kInboxNotText on concern one agent
      // and name it. A new kind that uses s.agent belongs after that point, any other before it.
      return std::string("damage: ") + kDamage[static_cast<int>(s.damage)] +
             (s.damage >= Damage::kInboxNotText ? " (" + agent(day, s.agent) + ")" : "");
    }
    case StepKind::kTogether: {
      std::string out = s.at_once ? "at once:" : "one after the other:";
      // Each inner step is described by this same function and put on an indented line of its own,
      // without a number, as only the day's outer steps are numbered.
      for (const Step& one : s.together) out += "\n       - " + line(day, one);
      return out;
    }
    case StepKind::kQuiet:
      return "quiet point: damage repaired, hook-check for every agent until it hands over "
             "nothing, every marker checked";
  }
  return "";
}

// How the day's host starts the tool, where it differs from the seven.
std::string host_text(const Host& h, const Day& day) {
  // Collects only departures from the usual host, so a host without any yields an empty string and
  // describe_steps prints no host line.
  std::vector<std::string> ways;
  // The word HOME is passed in place of a real directory, so the text does not depend on where a
  // run puts its home.
  if (h.qet != QetHome::kDotQet)
    ways.push_back("QET_HOME is " + quoted(utf8_path(qet_home_path(day, "HOME"))));
  // The enum's value is the index, so the order must match; kTheEvents is filtered out before the
  // lookup.
  static const char* const kSessionEnv[] = {"", "QUARV_SESSION_ID not set",
                                            "QUARV_SESSION_ID empty"};
  if (h.session_env != SessionEnv::kTheEvents)
    ways.push_back(kSessionEnv[static_cast<int>(h.session_env)]);
  if (h.locale != Locale::kInherited)
    ways.push_back(h.locale == Locale::kC ? "LC_ALL=C" : "LC_ALL=C.UTF-8");
#ifdef _WIN32
  // The same flag reads the opposite way on each platform, because Windows programs take the home
  // from USERPROFILE and POSIX ones from HOME.
  if (h.own_home_only) ways.push_back("no HOME, only USERPROFILE");
#else
  if (h.own_home_only) ways.push_back("no USERPROFILE, only HOME");
#endif
  if (h.stdin_in_pieces) ways.push_back("stdin written in three pieces 20 ms apart");
  if (h.working_dir == WorkingDir::kHome) ways.push_back("working directory HOME");
  if (h.working_dir == WorkingDir::kProject) ways.push_back("working directory HOME/projects/app");
  if (h.sigpipe_ignored) ways.push_back("SIGPIPE ignored");
  std::string out;
  for (const std::string& w : ways) out += (out.empty() ? "" : "; ") + w;
  return out;
}

}  // namespace

// `last` is a zero-based index and is included: 2 gives the steps numbered 1, 2 and 3.
std::string describe_steps(const Day& day, size_t last) {
  std::string out;
  const std::string host = host_text(day.host, day);
  if (!host.empty()) out += "  the host: " + host + "\n";
  // The second condition bounds a `last` beyond the day's end. It also covers a caller's size() -
  // 1 on an empty day, which wraps to the largest size_t: no step is printed.
  for (size_t i = 0; i <= last && i < day.steps.size(); ++i)
    out += "  " + std::to_string(i + 1) + ". " + line(day, day.steps[i]) + "\n";
  return out;
}

}  // namespace hook_chain::explore
