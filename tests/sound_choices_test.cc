// Days built by hand and run against contrary_quarv, a sound tool that makes
// other free choices than the stand-in: each once raised a false alarm.
// Where deliver stores, whether an agent counts only while its process
// lives, how an inbox file that is not UTF-8 is decoded and how long a
// delivered row is kept are the tool's to choose; exploration must judge
// none of them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "driver/child_process.h"
#include "explore/replay_script.h"
#include "explore/run_day.h"
#include "hand_drawn_day.h"
#include "model/hand_over_count.h"

namespace hook_chain::explore {
namespace {

// HOOK_CHAIN_CHOICES for the tool commands a test starts (they inherit it).
class Choices {
 public:
  explicit Choices(const char* names) { ::setenv("HOOK_CHAIN_CHOICES", names, 1); }
  ~Choices() { ::unsetenv("HOOK_CHAIN_CHOICES"); }
  Choices(const Choices&) = delete;
  Choices& operator=(const Choices&) = delete;
};

using namespace hand_drawn;

std::string broken(const DayOutcome& outcome) {
  if (!outcome.violation) return "";
  return "step " + std::to_string(outcome.failed_step + 1) + " broke \"" +
         outcome.violation->promise + "\": expected " + outcome.violation->expected +
         "; the tool: " + outcome.violation->seen;
}

// deliver storing each message as an inbox file, which hook-check takes in:
// the inbox grows with a deliver and empties with a hook-check, and only
// hook-idle must leave it as it was.
TEST(SoundChoices, DeliverMayStoreInTheInbox) {
  Choices choices("deliver_to_inbox");
  const Day day = day_of({deliver(1), step(StepKind::kHookIdle), deliver(2),
                          step(StepKind::kHookCheck), step(StepKind::kHookIdle)});
  const DayOutcome outcome = run_day(day);
  EXPECT_FALSE(outcome.violation) << broken(outcome);
}

// An agent that counts as registered only while the process its info.json
// names lives: every info.json the day writes names one that does.
TEST(SoundChoices, AnAgentMayCountOnlyWhileItsProcessLives) {
  Choices choices("agents_live_while_pid_lives");
  const Day day =
      day_of({deliver(1), step(StepKind::kHookIdle), step(StepKind::kHookCheck), deliver(2)});
  const DayOutcome outcome = run_day(day);
  EXPECT_FALSE(outcome.violation) << broken(outcome);
}

// An inbox file that is not UTF-8, taken in and handed over with U+FFFD in
// place of its bad bytes.
TEST(SoundChoices, AnInboxFileThatIsNotTextMayComeOutDecoded) {
  Choices choices("check_claims_inbox");
  Step damage = step(StepKind::kDamage);
  damage.damage = Damage::kInboxNotText;
  damage.content = 17;
  damage.ids = {1};
  // The first hook-check hands over that file alone.
  const Day day = day_of({damage, step(StepKind::kHookIdle), step(StepKind::kHookCheck), deliver(2),
                          step(StepKind::kHookCheck)});
  const DayOutcome outcome = run_day(day);
  EXPECT_FALSE(outcome.violation) << broken(outcome);
}

// A row handed over reads delivered = 1 right after its hook-check; once
// another hook-check of its agent ran (a later one, the quiet point's drain,
// one started at once), the tool may have deleted it.
TEST(SoundChoices, DeliveredRowsMayGoOnceAnotherHookCheckRan) {
  Choices choices("drops_delivered_rows");
  struct Row {
    const char* label;
    std::vector<Step> steps;
  };
  const Row rows[] = {
      {"a second hook-check",
       {planted_rows({1, 2}), step(StepKind::kHookCheck), step(StepKind::kHookCheck)}},
      {"the quiet point's drain", {planted_rows({1, 2})}},
      {"two hook-checks at once, then one alone",
       {planted_rows({1, 2}), at_once({step(StepKind::kHookCheck), step(StepKind::kHookCheck)}),
        planted_rows({3}), step(StepKind::kHookCheck)}},
  };
  for (const Row& row : rows) {
    const DayOutcome outcome = run_day(day_of(row.steps));
    EXPECT_FALSE(outcome.violation) << row.label << ": " << broken(outcome);
  }
}

// The replay script names its own shell as each agent's process, so against
// such a tool it shows what the day showed: the message handed over.
TEST(SoundChoices, TheReplayScriptsAgentsLiveWhileItRuns) {
  Choices choices("agents_live_while_pid_lives");
  const Day day = day_of({deliver(1), step(StepKind::kHookCheck)});
  const std::filesystem::path script = write_replay_script(day, 2, 1, CONTRARY_QUARV);
  ChildRequest run;
  run.program = "/bin/sh";
  run.args = {script.string()};
  const ChildResult replayed = run_child(run);
  std::filesystem::remove(script);
  const size_t home = replayed.out.find("home kept: ");
  if (home != std::string::npos)
    std::filesystem::remove_all(
        replayed.out.substr(home + 11, replayed.out.find(' ', home + 11) - home - 11));
  EXPECT_EQ(replayed.code, 0) << replayed.err;
  EXPECT_NE(replayed.out.find(model::message_tag(1) + " hello"), std::string::npos) << replayed.out;
}

}  // namespace
}  // namespace hook_chain::explore
