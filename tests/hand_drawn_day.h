// Days drawn by hand, for the tests that run them against a tool: one agent,
// "agent-0" with session "test-session-0", registered by the first step, a
// quiet point last, and between them the test's steps, each about that
// agent. Header-only; pure.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "explore/day.h"
#include "model/hand_over_count.h"

namespace hook_chain::explore::hand_drawn {

inline Step step(StepKind kind) {
  Step s;
  s.kind = kind;
  s.agent = 0;
  return s;
}

// deliver of message `id`: its tag, then " hello".
inline Step deliver(uint64_t id) {
  Step s = step(StepKind::kDeliver);
  s.sender = "sender-agent";
  s.ids = {id};
  s.texts = {model::message_tag(id) + " hello"};
  return s;
}

// Waiting spool rows of these messages: each its tag, then " planted".
inline Step planted_rows(const std::vector<uint64_t>& ids) {
  Step s = step(StepKind::kPlantRows);
  s.sender = "row-sender";
  for (uint64_t id : ids) {
    s.ids.push_back(id);
    s.texts.push_back(model::message_tag(id) + " planted");
  }
  return s;
}

inline Step at_once(std::vector<Step> steps) {
  Step s = step(StepKind::kTogether);
  s.together = std::move(steps);
  return s;
}

inline Day day_of(std::vector<Step> steps) {
  Step first;
  first.kind = StepKind::kRegister;
  first.agents.push_back({"agent-0", "test-session-0", JsonForm::kCompact});
  Day day;
  day.steps = {first};
  day.steps.insert(day.steps.end(), steps.begin(), steps.end());
  day.steps.push_back(step(StepKind::kQuiet));
  day.agents = 1;
  return day;
}

}  // namespace hook_chain::explore::hand_drawn
