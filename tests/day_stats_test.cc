// The statistics under a clean exploration count what the days held: the
// evidence that "ok" means the situations were reached.
#include "explore/day_stats.h"

#include <gtest/gtest.h>

#include <string>

namespace hook_chain::explore {
namespace {

Step deliver(const std::string& sender, const std::string& text, bool again = false) {
  Step s;
  s.kind = StepKind::kDeliver;
  s.agent = 0;
  s.sender = sender;
  s.texts = {text};
  s.again = again;
  return s;
}

TEST(DayStats, CountsWhatTheStepsRunHeld) {
  Step agents;
  agents.kind = StepKind::kRegister;
  agents.agents = {{"agent-1", "Session-A"}, {"agent-2", "session-a"}};
  Step together;
  together.kind = StepKind::kTogether;
  together.at_once = true;
  together.together = {deliver("s-1", "x"), deliver("s-1", "y"), deliver("s-2", "z")};
  Step unregistered = deliver("s-3", "early");
  unregistered.agent = -1;
  Step quiet;
  quiet.kind = StepKind::kQuiet;
  Day day;
  day.agents = 2;
  day.host.qet = QetHome::kElsewhere;
  day.steps = {agents,
               deliver("s-1", "ok\x1b[0m"),
               deliver("s-2", "ok\x1b[0m", true),
               together,
               unregistered,
               quiet};

  DayStats stats;
  stats.count(day, day.steps.size());
  // A second day, cut short before its texts were sent: only its first step counts.
  Day short_day = day;
  short_day.host.qet = QetHome::kDotQet;
  stats.count(short_day, 1);
  EXPECT_EQ(stats.kinds[static_cast<size_t>(StepKind::kDeliver)], 3u);
  EXPECT_EQ(stats.kinds[static_cast<size_t>(StepKind::kRegister)], 2u);
  EXPECT_EQ(stats.commands_at_once, 3u);
  EXPECT_EQ(stats.texts_with_controls, 2u);
  EXPECT_EQ(stats.equivalent_sessions, 2u);
  EXPECT_EQ(stats.texts_again, 1u);
  EXPECT_EQ(stats.one_sender_at_once, 1u);
  EXPECT_EQ(stats.unregistered, 1u);
  EXPECT_EQ(stats.qet_elsewhere, 1u);

  DayStats sum;
  sum.add(stats);
  sum.add(stats);
  EXPECT_EQ(sum.most_agents, 2u);
  EXPECT_EQ(sum.texts_again, 2u);
  EXPECT_NE(sum.text().find(" 2 days with QET_HOME elsewhere"), std::string::npos) << sum.text();
  EXPECT_NE(sum.text().find(" 6 deliver,"), std::string::npos) << sum.text();
}

// Senders a careless comparison takes for one count once each, as they first
// meet; an agent writing to itself counts in any case.
TEST(DayStats, CountsSendersEqualButForCaseOrSeparators) {
  Step agents;
  agents.kind = StepKind::kRegister;
  agents.agents = {{"agent-1", "s-1"}};
  Day day;
  day.agents = 1;
  day.steps = {agents,
               deliver("sender-agent", "a"),
               deliver("Sender-Agent", "b"),
               deliver("Sender-Agent", "c"),
               deliver("sender-agent", "d"),
               deliver("sender_agent", "e"),
               deliver("sender-7", "f"),
               deliver("AGENT-1", "g"),
               deliver("agent-1", "h")};
  DayStats stats;
  stats.count(day, day.steps.size());
  EXPECT_EQ(stats.near_senders, 3u);  // Sender-Agent, sender_agent, agent-1
  EXPECT_EQ(stats.to_itself, 2u);
}

}  // namespace
}  // namespace hook_chain::explore
