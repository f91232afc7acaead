// A day run against the stand-in, built by hand where a drawn day would
// need luck: steps one after the other judged in their order.
#include "explore/run_day.h"

#include <gtest/gtest.h>

namespace hook_chain::explore {
namespace {

Step hook_check(int agent) {
  Step s;
  s.kind = StepKind::kHookCheck;
  s.agent = agent;
  return s;
}

Step deliver(int agent, uint64_t id, std::string text) {
  Step s;
  s.kind = StepKind::kDeliver;
  s.agent = agent;
  s.sender = "sender-agent";
  s.ids.push_back(id);
  s.texts.push_back(std::move(text));
  return s;
}

// A hook-check that runs before a deliver in the same step has nothing of
// that message to hand over yet; the next one hands it over.
TEST(RunDay, StepsOneAfterTheOtherWaitForTheirOwnDeliver) {
  Day day;
  Step first;
  first.kind = StepKind::kRegister;
  first.agents.push_back({"agent-0", "test-session-0", JsonForm::kCompact});
  day.steps.push_back(first);
  Step in_turn;
  in_turn.kind = StepKind::kTogether;
  in_turn.at_once = false;
  in_turn.together = {hook_check(0), deliver(0, 1, "[[m1]] hello"), hook_check(0)};
  day.steps.push_back(in_turn);
  Step quiet;
  quiet.kind = StepKind::kQuiet;
  day.steps.push_back(quiet);
  day.agents = 1;

  const DayOutcome outcome = run_day(day);
  EXPECT_FALSE(outcome.violation) << outcome.violation->promise << ": " << outcome.violation->seen;
  EXPECT_EQ(outcome.commands, 3u);
}

}  // namespace
}  // namespace hook_chain::explore
