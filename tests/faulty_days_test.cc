// Days built by hand and run against fault_quarv, one fault named in
// HOOK_CHAIN_FAULT: where a check was loosened to let a sound tool's choice
// pass, the fault it must still catch is caught, and named as the promise
// it breaks.
#include <gtest/gtest.h>

#include "explore/run_day.h"
#include "hand_drawn_day.h"
#include "model/hand_over_count.h"
#include "test_support.h"

namespace hook_chain::explore {
namespace {

using namespace hand_drawn;

// A delivered row may go once a later command of its agent ran, but one put
// back to waiting is caught where it shows: after the hook-check that put it
// back, or in the quiet point's drain, before any hook-check hands it over
// a second time.
TEST(FaultyDays, AHandedOverRowPutBackToWaitingIsCaught) {
  // The tool commands the test starts inherit it.
  ScopedEnv fault("HOOK_CHAIN_FAULT", "check_requeues_rows_past_its_last_id");
  struct Row {
    const char* label;
    std::vector<Step> steps;
    size_t failed_step;
  };
  const Row rows[] = {
      {"a second hook-check",
       {planted_rows({1, 2}), step(StepKind::kHookCheck), step(StepKind::kHookCheck)},
       3},
      {"the quiet point's drain",
       {planted_rows({1, 2}), step(StepKind::kHookCheck), deliver(3)},
       4},
  };
  for (const Row& row : rows) {
    const DayOutcome outcome = run_day(day_of(row.steps));
    ASSERT_TRUE(outcome.violation) << row.label;
    EXPECT_EQ(outcome.violation->promise, "a handed-over spool row is marked delivered")
        << row.label << ": " << outcome.violation->seen;
    EXPECT_NE(outcome.violation->expected.find(model::message_tag(2)), std::string::npos)
        << row.label << ": " << outcome.violation->expected;
    EXPECT_EQ(outcome.violation->seen, "delivered = 0") << row.label;
    EXPECT_EQ(outcome.failed_step, row.failed_step) << row.label;
  }
}

// How a hook-check ends when nobody reads its stdout is its own affair, but
// the messages must still wait. A hook-check that marks them delivered after
// a write that failed unseen is caught, and only where the host ignores
// SIGPIPE: with SIGPIPE at its default the write kills it first.
TEST(FaultyDays, MessagesTakenAfterAWriteToABrokenPipeAreCaught) {
  ScopedEnv fault("HOOK_CHAIN_FAULT", "check_ignores_write_errors");
  Step check = step(StepKind::kHookCheck);
  check.output = Output::kBroken;
  Day day = day_of({planted_rows({1}), check});

  const DayOutcome sound = run_day(day);
  EXPECT_FALSE(sound.violation) << sound.violation->promise << ": " << sound.violation->seen;

  day.host.sigpipe_ignored = true;
  const DayOutcome lost = run_day(day);
  ASSERT_TRUE(lost.violation);
  EXPECT_EQ(lost.violation->promise, ".has-messages tells the truth") << lost.violation->seen;
  EXPECT_NE(lost.violation->expected.find(model::message_tag(1)), std::string::npos)
      << lost.violation->expected;
  EXPECT_EQ(lost.failed_step, 2u);
}

}  // namespace
}  // namespace hook_chain::explore
