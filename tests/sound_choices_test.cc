// Days built by hand and run against contrary_quarv, a sound tool that makes
// other free choices than the stand-in: each once raised a false alarm.
// Where deliver stores, whether an agent counts only while its process
// lives, and how an inbox file that is not UTF-8 is decoded are the tool's
// to choose; exploration must judge none of them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "driver/child_process.h"
#include "explore/replay_script.h"
#include "explore/run_day.h"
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

Step registration() {
  Step s;
  s.kind = StepKind::kRegister;
  s.agents.push_back({"agent-0", "test-session-0", JsonForm::kCompact});
  return s;
}

Step step(StepKind kind) {
  Step s;
  s.kind = kind;
  s.agent = 0;
  return s;
}

Step deliver(uint64_t id) {
  Step s = step(StepKind::kDeliver);
  s.sender = "sender-agent";
  s.ids = {id};
  s.texts = {model::message_tag(id) + " hello"};
  return s;
}

Day day_of(std::vector<Step> steps) {
  Day day;
  day.steps = {registration()};
  day.steps.insert(day.steps.end(), steps.begin(), steps.end());
  day.steps.push_back(step(StepKind::kQuiet));
  day.agents = 1;
  return day;
}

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
