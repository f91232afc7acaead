// The input table, its document and its schedule: docs/inputs.md lists
// every choice the generator draws as it draws it, a scheduled day draws
// again from its record alone, and the first days of any seed draw every
// choice.
#include "explore/inputs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "explore/day.h"
#include "explore/day_shrinking.h"
#include "explore/describe.h"
#include "explore/early_choices.h"

namespace hook_chain::explore {
namespace {

// What the document's last column must say of `input`.
std::string drawn_text(Input input) {
  switch (input_table()[input].platform) {
    case Platform::kPosix:
      return "POSIX";
    case Platform::kWindows:
      return "Windows";
    case Platform::kNone:
      return "not drawn";
    default:
      return "drawn";
  }
}

TEST(InputsDoc, ListsEveryChoiceAsTheGeneratorDrawsIt) {
  std::ifstream doc(HOOK_CHAIN_SOURCE_DIR "/docs/inputs.md");
  ASSERT_TRUE(doc) << "docs/inputs.md cannot be read";
  const std::regex row(R"(^\| `([a-z0-9-]+/[a-z0-9-]+)` \|.*\| ([^|]+) \|\s*$)");
  std::map<std::string, std::string> listed;
  std::string line;
  while (std::getline(doc, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    EXPECT_TRUE(listed.emplace(m[1], m[2]).second) << m[1] << " is listed twice";
  }
  std::set<std::string> in_table;
  for (Input i = 0; i < input_table().size(); ++i) {
    const std::string key = input_key(i);
    in_table.insert(key);
    const auto it = listed.find(key);
    if (it == listed.end()) {
      ADD_FAILURE() << key << " is drawn by the generator but missing from docs/inputs.md";
      continue;
    }
    EXPECT_EQ(it->second.substr(0, drawn_text(i).size()), drawn_text(i))
        << key << ": docs/inputs.md says \"" << it->second << "\"";
    // A choice not drawn says why.
    if (input_table()[i].platform == Platform::kNone) {
      EXPECT_GT(it->second.size(), std::string("not drawn: ").size()) << key;
    }
  }
  for (const auto& [key, drawn] : listed)
    EXPECT_TRUE(in_table.count(key)) << key << " is in docs/inputs.md but not in the table";
  // Every drawn choice has a weight, every weighed one a platform.
  for (Input i = 0; i < input_table().size(); ++i)
    EXPECT_EQ(input_table()[i].weight == 0, input_table()[i].platform == Platform::kNone)
        << input_key(i);
}

TEST(InputsTable, NamesWhatEachChoiceNeedsByAChoiceOfTheTable) {
  for (Input i = 0; i < input_table().size(); ++i)
    if (input_table()[i].needs != nullptr) {
      EXPECT_NE(needed_first(i), kNoInput) << input_key(i) << " needs " << input_table()[i].needs;
    }
}

// The choices a day drew, by key.
std::set<std::string> drawn_by(const Day& day) {
  std::set<std::string> keys;
  for (const auto& [at, input] : day.picks) keys.insert(input_key(input));
  return keys;
}

// A scheduled day is drawn from its record alone, as shrinking and replays
// draw it: the wanted choices leave their mark in the record.
TEST(EarlyChoices, AScheduledDayDrawsAgainFromItsRecord) {
  for (uint64_t index = 0; index < 3; ++index) {
    ChoiceStream stream(1000 + index);
    stream.want(early_choices(7, index));
    const Day day = draw_day(stream);
    const Day again = day_from(stream.record());
    EXPECT_EQ(describe_steps(again, again.steps.size() - 1),
              describe_steps(day, day.steps.size() - 1));
    EXPECT_EQ(drawn_by(again), drawn_by(day));
  }
}

// Whatever the seed, the scheduled days draw every choice this build can
// draw (drawn alone, as a tool that fails nothing runs them to the end).
TEST(EarlyChoices, TheScheduledDaysDrawEveryChoice) {
  for (uint64_t seed : {1, 2, 3, 12345}) {
    std::set<std::string> drawn;
    uint64_t index = 0;
    for (; !early_choices(seed, index).empty(); ++index) {
      ChoiceStream stream(seed * 1000 + index);
      stream.want(early_choices(seed, index));
      const std::set<std::string> day = drawn_by(draw_day(stream));
      drawn.insert(day.begin(), day.end());
    }
    EXPECT_LT(index, 12u) << "seed " << seed;
    for (Input i = 0; i < input_table().size(); ++i)
      if (drawable(i)) {
        EXPECT_TRUE(drawn.count(input_key(i))) << "seed " << seed << ": " << input_key(i);
      }
  }
}

// A damaged spool is the suite's own doing, and no message may be lost to
// it: it falls only on an agent no message was sent to, not even one sent
// to its id before it registered (a tool may keep that in its spool).
TEST(DrawnDays, DamageNoSpoolThatMayHoldAMessage) {
  size_t damaged = 0, awaited = 0;
  for (uint64_t seed = 1; seed <= 400; ++seed) {
    ChoiceStream stream(seed);
    // Scheduled days draw damage first, and the rest of the table with it.
    if (seed % 2 == 0) stream.want(early_choices(seed, seed % 8));
    const Day day = draw_day(stream);
    std::vector<std::string> ids;  // the agents, in the order they registered
    std::set<std::string> messaged;
    std::function<void(const Step&)> visit = [&](const Step& s) {
      switch (s.kind) {
        case StepKind::kRegister:
          for (const NewAgent& a : s.agents) {
            awaited += messaged.count(a.id);
            ids.push_back(a.id);
          }
          break;
        case StepKind::kDeliver:
          messaged.insert(s.agent >= 0 ? ids[static_cast<size_t>(s.agent)] : s.recipient);
          break;
        case StepKind::kPlantRows:
          messaged.insert(ids[static_cast<size_t>(s.agent)]);
          break;
        case StepKind::kTogether:
          for (const Step& t : s.together) visit(t);
          break;
        case StepKind::kDamage:
          if (s.damage == Damage::kEmptySpool || s.damage == Damage::kSpoolWithoutTable) {
            ++damaged;
            EXPECT_EQ(messaged.count(ids[static_cast<size_t>(s.agent)]), 0u)
                << "seed " << seed << ": a spool damaged though a message went to "
                << ids[static_cast<size_t>(s.agent)];
          }
          break;
        default:
          break;
      }
    };
    for (const Step& s : day.steps) visit(s);
  }
  // The situations the promise is about were drawn.
  EXPECT_GT(damaged, 20u);
  EXPECT_GT(awaited, 20u);
}

}  // namespace
}  // namespace hook_chain::explore
