/*
 * Tallies what the days of a run exercised and turns the tallies into a readable report. count()
 * folds one day into the counters, using only the steps that ran for all but the agent maximum;
 * add() merges another tally into this one. The per-choice vectors are indexed by Input and the
 * command totals are keyed by day number, so merged tallies must number their days in the same
 * run. text() builds the report and ends with choices_text(), which relies on undrawn() and
 * commands_until_every_choice() for its last line.
 */
#include "explore/day_stats.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "explore/texts.h"
#include "model/hand_over_count.h"

namespace hook_chain::explore {

namespace {

// In StepKind's order.
constexpr const char* kKindNames[] = {
    "registrations", "moved sessions", "deliver", "planted rows", "inbox files", "hook-check",
    "hook-idle",     "bad events",     "damage",  "at once",      "quiet points"};
// text() indexes the names by kind, so a kind added before kQuiet without a name stops the build.
// Only the number is checked, not the order.
static_assert(std::size(kKindNames) == static_cast<size_t>(StepKind::kQuiet) + 1);

std::string size_text(size_t bytes) {
  char text[32];
  // Units are powers of 1024 with one decimal: 1536 bytes reads "1.5 KiB", 1023 stays "1023
  // bytes".
  if (bytes >= (1u << 20))
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1u << 20));
  else if (bytes >= 1024)
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
  else
    std::snprintf(text, sizeof text, "%zu bytes", bytes);
  return text;
}

// What a careless comparison makes of a session id: case folded, white
// space trimmed, a JSON escape's text read, composed and full-width forms
// taken as the plain ones they stand for (the forms texts.cc draws).
std::string careless(std::string id) {
  static const std::pair<std::string, std::string> kSame[] = {
      {"e\xCC\x81", "\xC3\xA9"}, {"\xC2\xA0", " "}, {"\\u00", "%"}};
  // The search resumes after the replacement, so replaced text is not scanned again.
  for (const auto& [from, to] : kSame)
    for (size_t at = id.find(from); at != std::string::npos; at = id.find(from, at + to.size()))
      id.replace(at, from.size(), to);
  std::string out;
  for (size_t i = 0; i < id.size(); ++i) {
    const auto byte = static_cast<unsigned char>(id[i]);
    // Full-width digits are the UTF-8 bytes EF BC 90 to EF BC 99; EF BC 93 gives '3'. Skipping two
    // here and one in the loop header consumes all three bytes.
    if (byte == 0xEF && i + 2 < id.size() && static_cast<unsigned char>(id[i + 1]) == 0xBC &&
        static_cast<unsigned char>(id[i + 2]) >= 0x90 &&
        static_cast<unsigned char>(id[i + 2]) <= 0x99) {
      out += static_cast<char>('0' + (static_cast<unsigned char>(id[i + 2]) - 0x90));
      i += 2;
    } else if (id[i] == '%' && i + 2 < id.size() &&
               std::isxdigit(static_cast<unsigned char>(id[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(id[i + 2]))) {
      // The decoded byte is folded too, and is not read again as the start of another escape:
      // %2541 gives "%41", not "a".
      out += static_cast<char>(std::tolower(std::strtol(id.substr(i + 1, 2).c_str(), nullptr, 16)));
      i += 2;
    } else {
      out += static_cast<char>(std::tolower(byte));
    }
  }
  // Trimming comes after decoding, so a space written as %20 at either end goes as well. An empty
  // or all-blank id gives an empty key.
  const size_t first = out.find_first_not_of(" \t");
  return first == std::string::npos ? ""
                                    : out.substr(first, out.find_last_not_of(" \t") - first + 1);
}

// What a careless comparison makes of a sender id: case folded, and '_'
// and '.' taken for '-' (as in a name made safe for a file system).
std::string careless_sender(const std::string& id) {
  // "Ann_b" and "ann.B" both become "ann-b".
  std::string key = in_lower_case(id);
  std::replace_if(
      key.begin(), key.end(), [](char c) { return c == '_' || c == '.'; }, '-');
  return key;
}

}  // namespace

void DayStats::count(const Day& day, size_t steps_run, uint64_t index, size_t commands) {
  // Taken before the early return: the agents of the whole day count here even when none of its
  // steps ran.
  most_agents = std::max(most_agents, day.agents);
  if (steps_run == 0) return;
  qet_elsewhere += day.host.qet != QetHome::kDotQet;
  day_commands[index] += commands;
  // The picks of the steps that ran (the host's among the first step's).
  const size_t ran_to = day.steps[std::min(steps_run, day.steps.size()) - 1].choices_end;
  // A pick at or past ran_to belongs to a step that did not run. If the last step run ends at
  // choice 14, a pick at 13 counts and one at 14 does not.
  for (const auto& [at, input] : day.picks) {
    if (at >= ran_to) continue;
    ++inputs[input];
    // The minimum makes the result independent of the order in which days are counted; an undrawn
    // choice keeps UINT64_MAX.
    first_day[input] = std::min(first_day[input], index);
  }
  auto texts_and_forms = [this](const Step& s) {
    for (const std::string& t : s.texts) {
      longest_text = std::max(longest_text, t.size());
      if (std::any_of(t.begin(), t.end(), model::is_free_control)) ++texts_with_controls;
    }
    for (const NewAgent& a : s.agents) every_type += a.info_form == JsonForm::kEveryType;
    const bool hook = s.kind == StepKind::kHookCheck || s.kind == StepKind::kHookIdle;
    every_type += hook && s.form == JsonForm::kEveryType;
  };
  // Each session of the day with what a careless comparison makes of it.
  std::vector<std::pair<std::string, std::string>> sessions;
  auto session = [&](const std::string& id) {
    std::string key = careless(id);
    // An exact repeat of an id is no near match, hence the second condition. A session adds at
    // most one, however many earlier ones it resembles.
    equivalent_sessions += std::any_of(sessions.begin(), sessions.end(), [&](const auto& s) {
      return s.second == key && s.first != id;
    });
    sessions.emplace_back(id, std::move(key));
  };
  // Filled in registration order, so a step's agent number is an index into it.
  std::vector<std::string> ids;  // the day's agents, by index
  std::vector<std::pair<std::string, std::string>> senders_seen;
  auto deliveries = [&](const Step& s) {
    texts_again += s.again;
    if (s.kind != StepKind::kDeliver) return;
    unregistered += s.agent < 0;
    // An agent number with no id recorded yet gives an empty recipient, which the next line leaves
    // out of to_itself.
    const std::string& recipient =
        s.agent < 0 ? s.recipient
                    : (static_cast<size_t>(s.agent) < ids.size() ? ids[static_cast<size_t>(s.agent)]
                                                                 : std::string());
    to_itself += !recipient.empty() && in_lower_case(recipient) == in_lower_case(s.sender);
    // Each sender once a day: when first seen, beside an earlier one.
    if (std::any_of(senders_seen.begin(), senders_seen.end(),
                    [&](const auto& seen) { return seen.first == s.sender; }))
      return;
    std::string key = careless_sender(s.sender);
    near_senders += std::any_of(senders_seen.begin(), senders_seen.end(), [&](const auto& seen) {
      return seen.second == key && seen.first != s.sender;
    });
    senders_seen.emplace_back(s.sender, std::move(key));
  };
  for (size_t i = 0; i < steps_run && i < day.steps.size(); ++i) {
    const Step& s = day.steps[i];
    ++kinds[static_cast<size_t>(s.kind)];
    texts_and_forms(s);
    deliveries(s);
    for (const NewAgent& a : s.agents) {
      session(a.session);
      ids.push_back(a.id);
    }
    if (s.kind == StepKind::kMoveSession) {
      // When the session is taken from another agent, the day already has it, and the new one is
      // what that other agent receives. Otherwise the new one is the moved agent's own.
      if (s.other >= 0)
        session(s.other_session);
      else
        session(s.session);
    }
    if (s.kind == StepKind::kTogether && s.at_once) commands_at_once += s.together.size();
    // Steps inside a group feed the text and delivery counters, but kinds counts only the group
    // itself.
    std::vector<std::string> senders;
    for (const Step& one : s.together) {
      texts_and_forms(one);
      deliveries(one);
      if (one.kind == StepKind::kDeliver) senders.push_back(one.sender);
    }
    std::sort(senders.begin(), senders.end());
    // Sorting puts equal senders side by side. The step adds one whether a sender appears twice or
    // five times.
    one_sender_at_once += std::adjacent_find(senders.begin(), senders.end()) != senders.end();
  }
}

// Maxima and first days merge by max and min, the rest by sum, so tallies can be added in any
// order.
void DayStats::add(const DayStats& other) {
  most_agents = std::max(most_agents, other.most_agents);
  longest_text = std::max(longest_text, other.longest_text);
  for (size_t k = 0; k < kinds.size(); ++k) kinds[k] += other.kinds[k];
  commands_at_once += other.commands_at_once;
  texts_with_controls += other.texts_with_controls;
  every_type += other.every_type;
  equivalent_sessions += other.equivalent_sessions;
  texts_again += other.texts_again;
  one_sender_at_once += other.one_sender_at_once;
  near_senders += other.near_senders;
  to_itself += other.to_itself;
  unregistered += other.unregistered;
  qet_elsewhere += other.qet_elsewhere;
  for (size_t i = 0; i < inputs.size(); ++i) {
    inputs[i] += other.inputs[i];
    first_day[i] = std::min(first_day[i], other.first_day[i]);
  }
  for (const auto& [index, commands] : other.day_commands) day_commands[index] += commands;
}

std::vector<std::string> DayStats::undrawn() const {
  std::vector<std::string> out;
  // A choice that is not drawable is left out, since its zero count says nothing about the run.
  for (Input i = 0; i < inputs.size(); ++i)
    if (drawable(i) && inputs[i] == 0) out.push_back(input_key(i));
  return out;
}

size_t DayStats::commands_until_every_choice() const {
  uint64_t last = 0;
  for (Input i = 0; i < inputs.size(); ++i) {
    if (!drawable(i)) continue;
    if (inputs[i] == 0) return 0;
    // The latest of the first days is when the set became complete: first days 3, 7 and 5 give 7,
    // and the commands of days 0 to 7 are summed.
    last = std::max(last, first_day[i]);
  }
  size_t commands = 0;
  for (const auto& [index, n] : day_commands)
    if (index <= last) commands += n;
  return commands;
}

std::string DayStats::text() const {
  std::string out = "drew: up to " + std::to_string(most_agents) + " agents, texts up to " +
                    size_text(longest_text) + ";";
  for (size_t k = 0; k < kinds.size(); ++k)
    out += std::string(k ? "," : "") + " " + std::to_string(kinds[k]) + " " + kKindNames[k];
  return out + " (" + std::to_string(commands_at_once) + " commands started together); " +
         std::to_string(texts_with_controls) + " texts with C0 controls, " +
         std::to_string(every_type) + " events and info.json with members of every JSON type; " +
         std::to_string(equivalent_sessions) +
         " sessions equal to another but for case, form, "
         "white space or an escape, " +
         std::to_string(texts_again) + " texts sent again, " + std::to_string(one_sender_at_once) +
         " steps at once with one sender twice or more, " + std::to_string(near_senders) +
         " senders equal to another but for case or separators, " + std::to_string(to_itself) +
         " deliveries from the recipient itself, " + std::to_string(unregistered) +
         " deliveries to an agent not registered; " + std::to_string(qet_elsewhere) +
         " days with QET_HOME elsewhere than HOME/.qet" + choices_text();
}

// Each channel's choices, "  hook event: event-form compact 12, indented 3; ...".
std::string DayStats::choices_text() const {
  std::string out;
  for (size_t ch = 0; ch < static_cast<size_t>(Channel::kCount); ++ch) {
    std::string line;
    for (size_t c = 0; c < static_cast<size_t>(Category::kCount); ++c) {
      const auto category = static_cast<Category>(c);
      if (static_cast<size_t>(channel_of(category)) != ch) continue;
      std::string counts;
      for (size_t k = 0; k < choice_count(category); ++k) {
        // The choices of a category lie next to each other in the input table, starting at
        // first_input.
        const Input i = static_cast<Input>(first_input(category) + k);
        if (!drawable(i)) continue;
        counts += std::string(counts.empty() ? "" : ", ") + input_table()[i].name + " " +
                  std::to_string(inputs[i]);
      }
      // A category with no drawable choice is dropped from the line, while its channel still gets
      // one.
      if (!counts.empty())
        line += std::string(line.empty() ? "" : "; ") + category_name(category) + " " + counts;
    }
    out += "\n  " + std::string(channel_name(static_cast<Channel>(ch))) + ": " + line;
  }
  const std::vector<std::string> never = undrawn();
  // Only with nothing missing is the command count asked for, so its 0 for an undrawn choice never
  // reaches the report.
  if (never.empty()) {
    out += "\n  every choice drawn, the last of them within the first " +
           std::to_string(commands_until_every_choice()) + " commands";
  } else {
    out += "\n  never drawn:";
    for (size_t i = 0; i < never.size(); ++i) out += (i ? ", " : " ") + never[i];
  }
  return out;
}

}  // namespace hook_chain::explore
