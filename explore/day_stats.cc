#include "explore/day_stats.h"

#include <algorithm>
#include <cstdio>

#include "model/hand_over_count.h"

namespace hook_chain::explore {

namespace {

// In StepKind's order.
constexpr const char* kKindNames[] = {
    "registrations", "moved sessions", "deliver", "planted rows", "inbox files", "hook-check",
    "hook-idle",     "bad events",     "damage",  "at once",      "quiet points"};
static_assert(std::size(kKindNames) == static_cast<size_t>(StepKind::kQuiet) + 1);

std::string size_text(size_t bytes) {
  char text[32];
  if (bytes >= (1u << 20))
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1u << 20));
  else if (bytes >= 1024)
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
  else
    std::snprintf(text, sizeof text, "%zu bytes", bytes);
  return text;
}

}  // namespace

void DayStats::count(const Day& day, size_t steps_run) {
  most_agents = std::max(most_agents, day.agents);
  auto texts_and_forms = [this](const Step& s) {
    for (const std::string& t : s.texts) {
      longest_text = std::max(longest_text, t.size());
      if (std::any_of(t.begin(), t.end(), model::is_free_control)) ++texts_with_controls;
    }
    for (const NewAgent& a : s.agents) every_type += a.info_form == JsonForm::kEveryType;
    const bool hook = s.kind == StepKind::kHookCheck || s.kind == StepKind::kHookIdle;
    every_type += hook && s.form == JsonForm::kEveryType;
  };
  for (size_t i = 0; i < steps_run && i < day.steps.size(); ++i) {
    const Step& s = day.steps[i];
    ++kinds[static_cast<size_t>(s.kind)];
    texts_and_forms(s);
    if (s.kind == StepKind::kTogether && s.at_once) commands_at_once += s.together.size();
    for (const Step& one : s.together) texts_and_forms(one);
  }
}

void DayStats::add(const DayStats& other) {
  most_agents = std::max(most_agents, other.most_agents);
  longest_text = std::max(longest_text, other.longest_text);
  for (size_t k = 0; k < kinds.size(); ++k) kinds[k] += other.kinds[k];
  commands_at_once += other.commands_at_once;
  texts_with_controls += other.texts_with_controls;
  every_type += other.every_type;
}

std::string DayStats::text() const {
  std::string out = "drew: up to " + std::to_string(most_agents) + " agents, texts up to " +
                    size_text(longest_text) + ";";
  for (size_t k = 0; k < kinds.size(); ++k)
    out += std::string(k ? "," : "") + " " + std::to_string(kinds[k]) + " " + kKindNames[k];
  return out + " (" + std::to_string(commands_at_once) + " commands started together); " +
         std::to_string(texts_with_controls) + " texts with C0 controls, " +
         std::to_string(every_type) + " events and info.json with members of every JSON type";
}

}  // namespace hook_chain::explore
