// Shrinking a record of choices, with made-up days in place of the tool, the
// first and last steps fixed as in a real day.
#include "explore/shrink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

namespace hook_chain::explore {
namespace {

constexpr uint64_t kRegister = 1000;  // a step of the day's cast
constexpr uint64_t kTrigger = 7;      // the step the fault needs

// One number per step.
struct MadeUpDay {
  // Fails when a registration comes before a trigger, with at most `gap`
  // other steps between the trigger and the last step.
  size_t gap = 0;
  size_t steps_run = 0;  // what the tries cost: every step of every try
  size_t repeats = 0;    // tries of a record tried before
  std::set<std::vector<uint64_t>> tried;

  bool fails(const std::vector<uint64_t>& c) {
    steps_run += c.size();
    repeats += tried.insert(c).second ? 0 : 1;
    const auto reg = std::find(c.begin(), c.end(), kRegister);
    if (reg == c.end() || c.size() < 2) return false;
    for (size_t i = c.size() - 1; i-- > 0 && c.size() - 2 - i <= gap;)
      if (c[i] == kTrigger && c.begin() + static_cast<long>(i) > reg) return true;
    return false;
  }

  Shrinking how(bool with_cast) {
    Shrinking h;
    h.still_fails = [this](const std::vector<uint64_t>& c) { return fails(c); };
    h.steps = [](const std::vector<uint64_t>& c) {
      std::vector<std::pair<size_t, size_t>> r;
      for (size_t i = 1; i + 1 < c.size(); ++i) r.emplace_back(i, i + 1);
      return r;
    };
    if (with_cast)
      h.cast = [](const std::vector<uint64_t>& c) {
        std::vector<bool> cast;
        for (size_t i = 1; i + 1 < c.size(); ++i) cast.push_back(c[i] == kRegister);
        return cast;
      };
    h.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
    return h;
  }
};

// A long day: a registration early on, noise, the trigger a few steps before
// the end, more noise after it.
std::vector<uint64_t> long_day(size_t trigger_from_end) {
  std::vector<uint64_t> c = {3};
  for (size_t i = 0; i < 150; ++i) c.push_back(i == 5 ? kRegister : 20 + i % 50);
  c.push_back(kTrigger);
  for (size_t i = 0; i < trigger_from_end; ++i) c.push_back(30);
  c.push_back(99);  // the failing step
  return c;
}

TEST(Shrink, LongDayShrinksToItsCastAndTheStepsTheFaultNeeds) {
  for (size_t gap : {0, 3, 40}) {
    SCOPED_TRACE("gap " + std::to_string(gap));
    MadeUpDay with, without_cast;
    with.gap = without_cast.gap = gap;
    const auto day = long_day(gap);
    ASSERT_TRUE(with.fails(day));
    const Shrunk a = shrink(day, with.how(true));
    const Shrunk b = shrink(day, without_cast.how(false));
    // Both reach the same shortest day: first step, cast, trigger and the
    // failing step, each number as low as it may be.
    EXPECT_EQ(a.choices, (std::vector<uint64_t>{0, kRegister, kTrigger, 0}));
    EXPECT_EQ(b.choices, a.choices);
    // Trying the cast and the tail first saves at least half the steps a long
    // day's tries would run (each a tool command in a real day).
    EXPECT_LT(with.steps_run * 2, without_cast.steps_run)
        << with.steps_run << " against " << without_cast.steps_run;
    // A record that passed would pass again: none is tried twice.
    EXPECT_EQ(with.repeats, 0u);
    EXPECT_EQ(without_cast.repeats, 0u);
  }
}

constexpr uint64_t kEnd = 99;  // a step that ends the day

// A day of steps of many numbers: each is its kind, a count, then that many
// numbers (a crowd's agents); numbers past the end read as 0, and those
// after an ending step are not read. Fails when a registration, of any
// size, comes before a trigger.
struct CrowdedDay {
  static std::vector<std::pair<size_t, size_t>> all_steps(const std::vector<uint64_t>& c) {
    std::vector<std::pair<size_t, size_t>> r;
    for (size_t at = 0; at < c.size() && (r.empty() || c[r.back().first] != kEnd);) {
      const size_t end = at + 2 + (at + 1 < c.size() ? c[at + 1] : 0);
      r.emplace_back(at, end);
      at = end;
    }
    return r;
  }

  static bool fails(const std::vector<uint64_t>& c) {
    bool registered = false;
    for (const auto& [begin, end] : all_steps(c)) {
      if (c[begin] == kTrigger && registered) return true;
      registered = registered || c[begin] == kRegister;
    }
    return false;
  }

  static Shrinking how(bool with_plainest) {
    Shrinking h;
    h.still_fails = fails;
    h.steps = [](const std::vector<uint64_t>& c) {
      auto r = all_steps(c);
      r.erase(r.begin());
      if (!r.empty()) r.pop_back();
      return r;
    };
    if (with_plainest)
      h.plainest = [](const std::vector<uint64_t>& c) {
        // Each step with its kind and no numbers after it.
        std::vector<std::vector<uint64_t>> out;
        for (const auto& [begin, end] : all_steps(c)) {
          std::vector<uint64_t> plain(c.begin(), c.begin() + static_cast<long>(begin) + 1);
          plain.push_back(0);
          plain.insert(plain.end(), c.begin() + static_cast<long>(std::min(end, c.size())),
                       c.end());
          out.push_back(std::move(plain));
        }
        return out;
      };
    h.used = [](const std::vector<uint64_t>& c) {
      const auto r = all_steps(c);
      return r.empty() ? 0 : r.back().second;
    };
    h.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
    return h;
  }
};

TEST(Shrink, StepsOfManyNumbersGoPlainInAFewTries) {
  std::vector<uint64_t> day = {1, 0, kRegister, 100};
  for (uint64_t i = 0; i < 100; ++i) day.push_back(5 + i);
  day.insert(day.end(), {3, 2, 8, 9, kTrigger, 3, 1, 2, 3, kEnd, 0});
  // Numbers no step reads: dropped, not lowered one by one.
  day.insert(day.end(), {4, 5, 6, 7});
  ASSERT_TRUE(CrowdedDay::fails(day));
  const Shrunk with = shrink(day, CrowdedDay::how(true));
  const Shrunk without = shrink(day, CrowdedDay::how(false));
  EXPECT_EQ(with.choices, (std::vector<uint64_t>{0, 0, kRegister, 0, kTrigger, 0, 0, 0}));
  // Lowering the crowd's count alone leaves its numbers to be read as more
  // steps, which shrinking refuses: without the plainest steps the crowd
  // stays, but nearly all its numbers go to 0 in blocks, not by a try each
  // (blocks stop at a sixteenth of the step, single numbers at its first 32).
  EXPECT_GT(without.choices.size(), 100u);
  EXPECT_GE(std::count(without.choices.begin() + 4, without.choices.begin() + 104, 0), 90);
  EXPECT_LT(without.attempts, 50u);
  EXPECT_LT(with.attempts, 30u);
}

// A step that tells how many numbers it reads (a count of agents) and a
// span edit that keeps the steps after it as they were: its count is
// halved for as long as the fault allows, and the numbers it no longer
// reads go with it.
TEST(Shrink, ACountIsHalvedWhileTheFaultNeedsNoMoreAndItsNumbersGo) {
  // Fails when the first step registers at least 5 and a trigger follows.
  auto fails = [](const std::vector<uint64_t>& c) {
    const auto steps = CrowdedDay::all_steps(c);
    if (steps.size() < 2 || c.size() < 2 || c[0] != kRegister || c[1] < 5) return false;
    for (size_t i = 1; i < steps.size(); ++i)
      if (c[steps[i].first] == kTrigger) return true;
    return false;
  };
  Shrinking how = CrowdedDay::how(false);
  how.still_fails = fails;
  how.spans = [](const std::vector<uint64_t>& c) { return CrowdedDay::all_steps(c); };
  how.with_span = [](const std::vector<uint64_t>& c, size_t s, std::vector<uint64_t> numbers) {
    // A step's numbers are its kind, its count, then that many: the count
    // says where the rest of the day starts.
    const auto [begin, end] = CrowdedDay::all_steps(c)[s];
    const size_t count = numbers.size() > 1 ? numbers[1] : 0;
    numbers.resize(2 + count, 0);
    std::vector<uint64_t> out(c.begin(), c.begin() + static_cast<long>(begin));
    out.insert(out.end(), numbers.begin(), numbers.end());
    out.insert(out.end(), c.begin() + static_cast<long>(std::min(end, c.size())), c.end());
    return out;
  };
  std::vector<uint64_t> day = {kRegister, 80};
  for (uint64_t i = 0; i < 80; ++i) day.push_back(7 + i);
  day.insert(day.end(), {kTrigger, 0, kEnd, 0});
  ASSERT_TRUE(fails(day));
  const Shrunk shrunk = shrink(day, how);
  // 80 halved to 40, 20, 10, 5; 2 does not fail. The day's end, not
  // needed, is 0 like the rest.
  EXPECT_EQ(shrunk.choices,
            (std::vector<uint64_t>{kRegister, 5, 0, 0, 0, 0, 0, kTrigger, 0, 0, 0}));
  EXPECT_LT(shrunk.attempts, 40u);
  // Where they went, by kind of edit.
  size_t counted = 0;
  for (const auto& [pass, tries] : shrunk.tries_by_pass) counted += tries;
  EXPECT_EQ(counted, shrunk.attempts);
}

// Shrinking stops at once when told to, with the smallest record so far.
TEST(Shrink, StopsWhenToldWithTheSmallestRecordSoFar) {
  MadeUpDay day;
  day.gap = 3;
  Shrinking how = day.how(true);
  size_t tries = 0, tries_when_told = 0;
  how.still_fails = [&](const std::vector<uint64_t>& c) {
    ++tries;
    const bool fails = day.fails(c);
    if (fails && tries_when_told == 0) tries_when_told = tries;
    return fails;
  };
  // Told once a smaller record failed.
  how.stopped = [&] { return tries_when_told > 0; };
  const auto start = long_day(3);
  const Shrunk shrunk = shrink(start, how);
  EXPECT_TRUE(shrunk.cut_short);
  EXPECT_EQ(shrunk.attempts, tries_when_told);
  EXPECT_TRUE(day.fails(shrunk.choices));
  EXPECT_LT(shrunk.choices.size(), start.size());
}

// Candidates run several at once, and the first that fails in the order one
// job would try them is taken: the same shrunk record, for any number of jobs.
TEST(Shrink, ManyJobsShrinkToWhatOneJobDoes) {
  for (unsigned jobs : {2u, 3u, 5u}) {
    SCOPED_TRACE(std::to_string(jobs) + " jobs");
    auto on_jobs = [jobs](const std::vector<uint64_t>& day, Shrinking how) {
      std::mutex lock;
      std::set<std::thread::id> threads;
      how.jobs = jobs;
      how.still_fails = [&lock, &threads, fails = how.still_fails](const std::vector<uint64_t>& c) {
        std::lock_guard guard(lock);
        threads.insert(std::this_thread::get_id());
        return fails(c);
      };
      const Shrunk shrunk = shrink(day, how);
      // Every job ran candidates where a pass had that many to try.
      EXPECT_GE(threads.size(), 2u) << "threads that ran candidates";
      return shrunk.choices;
    };
    MadeUpDay one, many;
    one.gap = many.gap = 3;
    const auto day = long_day(3);
    EXPECT_EQ(on_jobs(day, many.how(true)), shrink(day, one.how(true)).choices);
    EXPECT_EQ(many.repeats, 0u);

    std::vector<uint64_t> crowded = {1, 0, kRegister, 40};
    for (uint64_t i = 0; i < 40; ++i) crowded.push_back(5 + i);
    crowded.insert(crowded.end(), {3, 2, 8, 9, kTrigger, 3, 1, 2, 3, kEnd, 0});
    for (bool plainest : {true, false})
      EXPECT_EQ(on_jobs(crowded, CrowdedDay::how(plainest)),
                shrink(crowded, CrowdedDay::how(plainest)).choices);
  }
}

}  // namespace
}  // namespace hook_chain::explore
