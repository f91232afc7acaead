/*
 * Runs small tables of fake cases through the case runner and checks what comes back: the summary,
 * the report text, the JUnit XML, the exit status and the parsed options. Tests of selection,
 * verdicts and formats mostly go through parse_cli and run_cases into a string stream, while those
 * of the whole program call run_main with captured stdout and stderr. Case bodies take no
 * arguments, so those that must tell a test something do it through globals, mostly atomics, which
 * a test resets where a leftover count would change its result. Tests that depend on the order of
 * cases ask for one thread.
 */
#include "runner/runner.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "app/run_main.h"
#include "records/case_notes.h"
#include "records/case_record.h"
#include "runner/assertions.h"
#include "runner/cli.h"
#include "runner/junit.h"
#include "test_support.h"

namespace hook_chain {
namespace {

void passes() {}
// The second argument is the whole failure text: the reports are expected to show "fixed text:
// value" with nothing added around it.
void fails_with_message() {
  HC_ASSERT_MSG(false, "fixed text: value");
}
// Fails without any assertion, by letting an exception out of the case body; the runner has to
// catch it and go on with the remaining cases.
void throws_setup_error() {
  throw std::runtime_error("failed to spawn hook-check: No such file");
}
// The variable's name and value both matter: the report is searched for "code == 0" and for 3
// against 0.
void fails_plain() {
  int code = 3;
  HC_ASSERT_EQ(code, 0);
}

// Names, order and number are all relied on below. "alpha" is a prefix of two names, which
// separates substring filters from --exact; the order gives the terse line ".FF.F"; and the totals
// of 2 passed, 3 failed and 5 filtered out are written out in the tests.
const TestCase kMixed[] = {
    {"alpha_passes", passes},
    {"beta_fails", fails_with_message},
    {"gamma_throws", throws_setup_error},
    {"delta_passes", passes},
    {"alphabet_fails_plain", fails_plain},
};

// Parses the arguments as the program would and keeps the report in memory. A given report string
// is replaced, not appended to, so one string can serve several runs in a test.
RunSummary run(std::span<const TestCase> cases, const std::vector<std::string>& args,
               std::string* report = nullptr) {
  std::ostringstream out;
  RunSummary summary = run_cases(cases, parse_cli(args), out, false);
  if (report) *report = out.str();
  return summary;
}

// Sorted so that a comparison does not depend on which thread finished first. Repeated runs of a
// case stay as duplicates, which the --repeat rows count on.
std::vector<std::string> names(const RunSummary& summary) {
  std::vector<std::string> out;
  for (const auto& r : summary.results) out.push_back(r.name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RunnerSelection, FiltersExactAndSkipPickTheRightCases) {
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> expected;  // sorted
  };
  // Several filters widen the choice and a name matches if it contains one of them, while --exact
  // wants the whole name. Skips then take away: "pass" drops alpha_passes and delta_passes, "fail"
  // drops beta_fails and alphabet_fails_plain, and gamma_throws is left. That row also covers both
  // ways of writing an option's value.
  const Row rows[] = {
      {{}, {"alpha_passes", "alphabet_fails_plain", "beta_fails", "delta_passes", "gamma_throws"}},
      {{"alpha"}, {"alpha_passes", "alphabet_fails_plain"}},
      {{"beta", "delta"}, {"beta_fails", "delta_passes"}},
      {{"--exact", "alpha_passes"}, {"alpha_passes"}},
      {{"--exact", "alpha"}, {}},
      {{"alpha", "--skip", "plain"}, {"alpha_passes"}},
      {{"--skip", "pass", "--skip=fail"}, {"gamma_throws"}},
      {{"nothing_matches"}, {}},
  };
  for (const auto& row : rows) {
    RunSummary summary = run(kMixed, row.args);
    EXPECT_EQ(names(summary), row.expected) << testing::PrintToString(row.args);
    // Holds because no case in this table is ignored and nothing is repeated, so a case either ran
    // or was filtered out: the filter "alpha" runs 2 and leaves 5 - 2 = 3.
    EXPECT_EQ(summary.filtered_out, std::size(kMixed) - row.expected.size());
  }
}

TEST(RunnerVerdicts, FailuresDoNotStopOtherCasesAndSetTheExitStatus) {
  std::string report;
  // The first failure is the second case, so five results show that the run went on past it.
  RunSummary summary = run(kMixed, {"--test-threads", "1"}, &report);
  ASSERT_EQ(summary.results.size(), 5u);
  EXPECT_EQ(exit_status(summary), kExitFailed);
  // "passes" picks only alpha_passes and delta_passes. A selection that matches nothing also
  // counts as all passed, so a mistyped filter does not show in the exit status.
  EXPECT_EQ(exit_status(run(kMixed, {"passes"})), kExitAllPassed);
  EXPECT_EQ(exit_status(run(kMixed, {"no_such_case"})), kExitAllPassed);

  EXPECT_NE(report.find("test alpha_passes ... ok"), std::string::npos) << report;
  EXPECT_NE(report.find("test beta_fails ... FAILED"), std::string::npos) << report;
  EXPECT_NE(report.find("---- beta_fails ----\nfixed text: value\n"), std::string::npos) << report;
  // A setup error becomes the case's failure with its own text.
  EXPECT_NE(report.find("---- gamma_throws ----\nfailed to spawn hook-check: No such file\n"),
            std::string::npos)
      << report;
  // A plain equality shows the expression and both values.
  EXPECT_NE(report.find("assertion `code == 0` failed"), std::string::npos) << report;
  // "left" is indented by one more space than "right", which lines the two values up.
  EXPECT_NE(report.find("  left: 3\n right: 0"), std::string::npos) << report;
  EXPECT_NE(report.find("test result: FAILED. 2 passed; 3 failed; 0 ignored; 0 filtered out"),
            std::string::npos)
      << report;
}

// As the exit status is that of a passing run, the report text is what tells an empty selection
// from a real pass.
TEST(RunnerVerdicts, EmptySelectionSaysSo) {
  std::string report;
  run(kMixed, {"zzz"}, &report);
  EXPECT_NE(report.find("no case matches the filters; nothing ran"), std::string::npos);
  EXPECT_NE(report.find("0 passed; 0 failed; 0 ignored; 5 filtered out"), std::string::npos);
}

// The third field marks a case as ignored by default. One of the ignored cases fails, so running
// it by mistake would change the exit status as well as the counts.
const TestCase kWithIgnored[] = {
    {"alpha_passes", passes},
    {"contract_passes", passes, true},
    {"contract_fails", fails_with_message, true},
};

TEST(RunnerIgnored, IgnoredCasesRunOnlyWhenAskedFor) {
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> ran;  // sorted
    size_t ignored;
    size_t filtered_out;
  };
  // A case is first matched against the filters and only then counted as ignored. With "contract"
  // and --skip "fails", alpha_passes and contract_fails are filtered out (2), and contract_passes
  // is selected but not run (1 ignored). Under --ignored the ordinary case counts as filtered out.
  // The last row shows that --repeat multiplies results, not the filtered count: two runs, still 2
  // filtered out.
  const Row rows[] = {
      {{}, {"alpha_passes"}, 2, 0},
      {{"--ignored"}, {"contract_fails", "contract_passes"}, 0, 1},
      {{"--include-ignored"}, {"alpha_passes", "contract_fails", "contract_passes"}, 0, 0},
      {{"--ignored", "fails"}, {"contract_fails"}, 0, 2},
      {{"alpha"}, {"alpha_passes"}, 0, 2},
      {{"contract", "--skip", "fails"}, {}, 1, 2},
      {{"--include-ignored", "--exact", "contract_passes", "--repeat", "2"},
       {"contract_passes", "contract_passes"},
       0,
       2},
  };
  for (const auto& row : rows) {
    RunSummary summary = run(kWithIgnored, row.args);
    EXPECT_EQ(names(summary), row.ran) << testing::PrintToString(row.args);
    EXPECT_EQ(summary.ignored.size(), row.ignored) << testing::PrintToString(row.args);
    EXPECT_EQ(summary.filtered_out, row.filtered_out) << testing::PrintToString(row.args);
  }
}

TEST(RunnerIgnored, ReportListAndJunitShowTheIgnoredCases) {
  std::string report;
  RunSummary summary = run(kWithIgnored, {}, &report);
  EXPECT_EQ(exit_status(summary), kExitAllPassed);
  // The announced number includes the ignored cases: 1 that runs and 2 that do not.
  EXPECT_NE(report.find("running 3 tests"), std::string::npos) << report;
  EXPECT_NE(report.find("test contract_fails ... ignored\n"), std::string::npos) << report;
  EXPECT_NE(report.find("test result: ok. 1 passed; 0 failed; 2 ignored; 0 filtered out"),
            std::string::npos)
      << report;
  // The XML counts the same way: tests is 3 with the 2 skipped ones among them, and a skipped case
  // still gets an element of its own, with a time of zero.
  const std::string xml = junit_report(summary, "hook_chain");
  EXPECT_NE(xml.find("tests=\"3\" failures=\"0\" errors=\"0\" skipped=\"2\""), std::string::npos)
      << xml;
  EXPECT_NE(xml.find("name=\"contract_fails\" time=\"0.000\">\n<skipped"), std::string::npos)
      << xml;

  const TestCase plain[] = {{"alpha_passes", passes}};
  const TestCase contract[] = {{"contract_passes", passes}};
  // Takes the arguments by value because it changes them. The program name and --list must go in
  // before the pointers are collected, since inserting into the vector moves its strings and would
  // leave earlier pointers dangling.
  auto list = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"hook_chain", "--list"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    testing::internal::CaptureStdout();
    EXPECT_EQ(run_main(static_cast<int>(argv.size()), argv.data(), plain, contract),
              kExitAllPassed);
    return testing::internal::GetCapturedStdout();
  };
  // The cases in contract do not set the ignored flag themselves; being passed to run_main as its
  // second table is what makes them ignored.
  EXPECT_EQ(list({}),
            "alpha_passes: test\ncontract_passes: test (ignored)\n\n2 tests, 0 benchmarks\n");
  // With --ignored the plain case drops out of the list and the total, and the total line uses the
  // singular for one test.
  EXPECT_EQ(list({"--ignored"}), "contract_passes: test (ignored)\n\n1 test, 0 benchmarks\n");
}

// Without a message of its own, an assertion has to report the source text of its expression, here
// the variable's name.
TEST(RunnerVerdicts, PlainAssertionShowsTheExpression) {
  CaseResult r = run_one({"x", [] {
                            bool exists = false;
                            HC_ASSERT(exists);
                          }});
  EXPECT_FALSE(r.passed);
  EXPECT_NE(r.message.find("assertion failed: exists"), std::string::npos) << r.message;
}

// Cases that wait for each other can only all finish when they run at once.
// They wake on each arrival rather than poll, so a loaded machine only slows
// the meeting; the bound is there for a runner that never overlaps them.
std::mutex meeting;
std::condition_variable someone_arrived;
// Guarded by the mutex above. It only grows during a run, so a case that wakes late still sees
// that all have arrived.
int arrived = 0;
// The last case to arrive finds the count at 3 and does not wait at all; its notification lets the
// other two go. The 3 has to equal the number of cases in the table that uses this function: with
// fewer, each would wait out the 20 seconds and fail.
void meet_the_others() {
  std::unique_lock lock(meeting);
  ++arrived;
  someone_arrived.notify_all();
  const bool met =
      someone_arrived.wait_for(lock, std::chrono::seconds(20), [] { return arrived >= 3; });
  HC_ASSERT_MSG(met, "cases did not overlap");
}

TEST(RunnerThreads, CasesOverlapOnSeveralThreads) {
  // The count is global and would still stand at 3 if this test ran again in the same process;
  // every case would then pass without having met another.
  arrived = 0;
  const TestCase meeting[] = {
      {"a", meet_the_others}, {"b", meet_the_others}, {"c", meet_the_others}};
  RunSummary summary = run(meeting, {"--test-threads", "3"});
  EXPECT_EQ(summary.threads, 3u);
  EXPECT_EQ(exit_status(summary), kExitAllPassed);
}

TEST(RunnerThreads, RepeatRunsEachCaseNTimesAndReportsThroughput) {
  std::string report;
  RunSummary summary =
      run(kMixed, {"--repeat", "4", "--exact", "alpha_passes", "beta_fails"}, &report);
  EXPECT_EQ(summary.results.size(), 8u);
  EXPECT_NE(report.find(" cases/s)\n"), std::string::npos) << report;
}

TEST(RunnerCli, RejectsBadOptionsWithAOneLineReason) {
  // Covers values that are not numbers, out of range, missing at the end of the line or empty
  // after the equals sign, as well as an unknown option and unknown words for --format and
  // --color.
  const std::vector<std::vector<std::string>> bad = {
      {"--test-threads", "0"},
      {"--test-threads", "two"},
      {"--test-threads"},
      {"--repeat", "-1"},
      {"--bogus"},
      {"--junit="},
      {"--shuffle-seed", "x"},
      {"--shuffle-seed", "-1"},
      {"--format", "xml"},
      {"--format"},
      {"--color", "sometimes"},
      {"--explore", "-1"},
      {"--explore", "soon"},
      {"--explore-seed", "x"},
      {"--explore-jobs", "0"},
      {"--explore-day", "0"},
      {"--explore-memory="},
  };
  for (const auto& args : bad) {
    try {
      parse_cli(args);
      ADD_FAILURE() << "accepted " << testing::PrintToString(args);
    } catch (const CliError& e) {
      // The reason must be a single line because run_main prints it as one "error:" line on
      // stderr.
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
    }
  }
  // Mixes the two ways of writing a value, and ends with a bare word, which must become a filter
  // and not the value of --list.
  RunnerOptions o =
      parse_cli({"--test-threads=8", "--repeat", "3", "--junit", "r.xml", "--list", "x"});
  EXPECT_EQ(o.threads, 8u);
  EXPECT_EQ(o.repeat, 3u);
  EXPECT_EQ(o.junit_path, "r.xml");
  EXPECT_TRUE(o.list);
  EXPECT_EQ(o.filters, std::vector<std::string>{"x"});

  // The seed is 2^64 - 1, the largest value 64 unsigned bits hold, so a parser going through a
  // signed or narrower type would fail here.
  o = parse_cli({"-q", "--color=always", "--shuffle-seed", "18446744073709551615", "--show-output",
                 "--keep-sandboxes"});
  EXPECT_EQ(o.format, ReportFormat::kTerse);
  EXPECT_EQ(o.colour, ColourChoice::kAlways);
  EXPECT_TRUE(o.shuffle);
  EXPECT_EQ(o.shuffle_seed, 18446744073709551615u);
  EXPECT_TRUE(o.show_output);
  EXPECT_TRUE(o.keep_sandboxes);
  EXPECT_EQ(parse_cli({"--format", "json"}).format, ReportFormat::kJson);
  // Shuffling without a seed leaves the field empty; a run with plain --shuffle then reports the
  // seed it used in its summary.
  EXPECT_FALSE(parse_cli({"--shuffle"}).shuffle_seed.has_value());
  o = parse_cli({"--explore", "30", "--explore-seed=7"});
  EXPECT_EQ(o.explore_seconds, 30);
  EXPECT_EQ(o.explore_seed, 7u);
  // Zero is a valid time for --explore, although -1 is rejected above.
  EXPECT_EQ(parse_cli({"--explore=0"}).explore_seconds, 0);
  o = parse_cli(
      {"--explore-jobs", "3", "--explore-day=12", "--explore-memory", "m", "--explore-forget"});
  EXPECT_EQ(o.explore_jobs, 3u);
  EXPECT_EQ(o.explore_day, 12u);
  EXPECT_EQ(o.explore_memory, "m");
  EXPECT_TRUE(o.explore_forget);
  o = parse_cli({});
  // The command line refuses 0 for --explore-jobs, so a value of 0 here can only mean that the
  // option was not given.
  EXPECT_EQ(o.explore_jobs, 0u);
  EXPECT_FALSE(o.explore_memory.has_value());
}

// The number of these cases running at this moment; it is back at zero once each has returned.
std::atomic<int> g_running{0};
// Once set it stays set, so an overlap seen in either round of the test below is not lost.
std::atomic<bool> g_closing_saw_others{false};
void counts_itself() {
  ++g_running;
  // Stays in the case long enough that a closing case started too early would find the count above
  // zero.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  --g_running;
}
// Only records what it saw; the test checks the flag after the run, so the case itself passes
// either way.
void closing_case() {
  if (g_running.load() != 0) g_closing_saw_others = true;
}

TEST(RunnerClosing, TheClosingCaseRunsLastAndAloneWhateverTheFilters) {
  const TestCase cases[] = {
      {"one", counts_itself}, {"two", counts_itself}, {"three", counts_itself}};
  const TestCase closing{"explore", closing_case};
  // The second set of arguments matches none of the three cases, yet the closing case must still
  // run: 3 + 1 = 4 results in the first round, 1 in the second.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--test-threads", "3"}, {"--exact", "nothing"}}) {
    std::ostringstream out;
    RunControl control;
    // The control holds only a pointer, so the closing case has to live until run_cases returns.
    control.closing = &closing;
    const RunSummary summary = run_cases(cases, parse_cli(args), out, control);
    ASSERT_FALSE(summary.results.empty());
    EXPECT_EQ(summary.results.back().name, "explore");
    EXPECT_EQ(summary.results.size(), args[0] == "--exact" ? 1u : 4u);
    EXPECT_FALSE(g_closing_saw_others.load());
    EXPECT_NE(out.str().find("test explore ... ok"), std::string::npos) << out.str();
  }
}

// Unlike names(), keeps the results in the order the summary holds them. Callers use one thread,
// so that this order reflects the shuffle and not the timing of threads.
std::vector<std::string> order(const RunSummary& summary) {
  std::vector<std::string> out;
  for (const auto& r : summary.results) out.push_back(r.name);
  return out;
}

TEST(RunnerShuffle, TheSeedReplaysTheOrderAndTheSummaryPrintsIt) {
  const std::vector<std::string> plain = order(run(kMixed, {"--test-threads", "1"}));
  std::string report;
  const RunSummary first = run(kMixed, {"--test-threads", "1", "--shuffle"}, &report);
  // Only --shuffle was given, so the seed in the summary is one the runner chose, and it must be
  // the seed that reproduces the order.
  ASSERT_TRUE(first.shuffle_seed.has_value());
  const std::string seed = std::to_string(*first.shuffle_seed);
  EXPECT_NE(report.find("\nshuffle seed: " + seed + " (replay this order with --shuffle-seed " +
                        seed + ")\n"),
            std::string::npos)
      << report;
  EXPECT_EQ(order(run(kMixed, {"--test-threads", "1", "--shuffle-seed", seed})), order(first));

  // Different seeds give different orders, repeats included: of 10 seeds,
  // not all can give the table order (5! orders; with --repeat 3, 15!/(3!^5)).
  size_t differ = 0;
  for (int s = 0; s < 10; ++s) {
    const auto shuffled =
        order(run(kMixed, {"--test-threads", "1", "--shuffle-seed", std::to_string(s)}));
    // A shuffle may change the order but not the selection. Sorted names are compared, so this run
    // does not need a single thread.
    EXPECT_EQ(names(run(kMixed, {"--shuffle-seed", std::to_string(s)})), names(run(kMixed, {})));
    differ += shuffled != plain;
  }
  // A shuffle gives the table order by chance about once in 120 times, so a bound of 5 out of 10
  // leaves wide room while still failing a shuffle that ignores its seed.
  EXPECT_GE(differ, 5u);
  // The order of three unshuffled rounds, the table order three times over; the repeated run with
  // a seed must differ from it.
  std::vector<std::string> rounds;
  for (int r = 0; r < 3; ++r) rounds.insert(rounds.end(), plain.begin(), plain.end());
  const RunSummary repeated =
      run(kMixed, {"--test-threads", "1", "--repeat", "3", "--shuffle-seed", "1"});
  EXPECT_EQ(repeated.results.size(), 15u);
  EXPECT_NE(order(repeated), rounds);
  // Without --shuffle, no seed is printed.
  run(kMixed, {}, &report);
  EXPECT_EQ(report.find("shuffle seed"), std::string::npos);
}

TEST(RunnerFormats, JsonIsOneLibtestEventPerLine) {
  std::string report;
  // Skipping contract_passes leaves one passing and one failing case and makes the filtered count
  // 1, so each of these totals in the last event is exercised.
  run(kWithIgnored, {"--format", "json", "--include-ignored", "--skip", "contract_passes"},
      &report);
  std::vector<nlohmann::json> events;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    // Every line has to parse on its own; a blank line or a stray line of plain text would fail
    // here.
    ASSERT_NO_THROW(events.push_back(nlohmann::json::parse(line))) << line;
  }
  // One event for the start of the suite, two for each of the 2 cases and one for the end: 1 + 4 +
  // 1 = 6.
  ASSERT_EQ(events.size(), 6u) << report;
  EXPECT_EQ(events.front(),
            (nlohmann::json{{"type", "suite"}, {"event", "started"}, {"test_count", 2}}));
  // Keyed by name because the two cases may run at the same time and their events may come in
  // either order; only the first and last events have a fixed place.
  std::map<std::string, nlohmann::json> finished;
  size_t started = 0;
  for (const auto& e : events) {
    if (e["type"] != "test") continue;
    if (e["event"] == "started")
      ++started;
    else
      finished[e["name"]] = e;
  }
  EXPECT_EQ(started, 2u);
  EXPECT_EQ(finished["alpha_passes"]["event"], "ok");
  EXPECT_TRUE(finished["alpha_passes"]["exec_time"].is_number());
  EXPECT_EQ(finished["contract_fails"]["event"], "failed");
  EXPECT_EQ(finished["contract_fails"]["stdout"], "fixed text: value\n");
  const nlohmann::json& last = events.back();
  EXPECT_EQ(last["type"], "suite");
  EXPECT_EQ(last["event"], "failed");
  EXPECT_EQ(last["passed"], 1);
  EXPECT_EQ(last["failed"], 1);
  EXPECT_EQ(last["ignored"], 0);
  EXPECT_EQ(last["filtered_out"], 1);
  EXPECT_TRUE(last["exec_time"].is_number());

  run(kWithIgnored, {"--format=json"}, &report);
  // Compares the raw text and not parsed json, so the order of the keys and the absence of spaces
  // are checked too.
  EXPECT_NE(report.find(R"({"type":"test","name":"contract_fails","event":"ignored"})"),
            std::string::npos)
      << report;
}

void summarises_itself() {
  add_case_summary("drew 3 days");
}
// The summary line is added before the assertion fails, so it has to survive the failure.
void summarises_then_fails() {
  add_case_summary("replayed 1 kept day");
  HC_ASSERT_MSG(false, "broke");
}

// A case's summary lines follow its verdict, passed or failed, in the
// pretty report and as the json event's "summary"; the next case starts
// with none.
TEST(RunnerFormats, ACasesSummaryFollowsItsVerdict) {
  // The case without a summary comes right after two that have one; a line left over from either
  // would show up under it. One thread keeps the three in this order.
  const TestCase cases[] = {{"long_case", summarises_itself},
                            {"failing_case", summarises_then_fails},
                            {"plain_case", passes}};
  std::string report;
  run(cases, {"--test-threads", "1"}, &report);
  EXPECT_NE(report.find("test long_case ... ok"), std::string::npos) << report;
  // The match runs from the end of one verdict line to the start of the next case's line, so it
  // also proves that nothing else is printed between them.
  EXPECT_NE(report.find(")\n    drew 3 days\ntest failing_case ... FAILED"), std::string::npos)
      << report;
  EXPECT_NE(report.find(")\n    replayed 1 kept day\ntest plain_case ... ok"), std::string::npos)
      << report;
  run(cases, {"--test-threads", "1", "--format", "json"}, &report);
  std::istringstream lines(report);
  std::map<std::string, nlohmann::json> finished;
  for (std::string line; std::getline(lines, line);) {
    const auto e = nlohmann::json::parse(line);
    if (e["type"] == "test" && e["event"] != "started") finished[e["name"]] = e;
  }
  EXPECT_EQ(finished["long_case"]["summary"], nlohmann::json::array({"drew 3 days"}));
  EXPECT_EQ(finished["failing_case"]["summary"], nlohmann::json::array({"replayed 1 kept day"}));
  EXPECT_FALSE(finished["plain_case"].contains("summary"));
}

// A report stream that a running case can read: what the runner wrote so
// far, and a wait until it holds some text.
class WatchedStream : public std::streambuf {
 public:
  // The condition looks at all the text so far, so text that arrived before the call is found at
  // once. Returns false if the bound passes without it.
  bool wait_for(const std::string& text, std::chrono::seconds bound) {
    std::unique_lock lock(lock_);
    return written_.wait_for(lock, bound, [&] { return text_.find(text) != std::string::npos; });
  }
  // Returns a copy made under the lock, since the runner may still be appending from another
  // thread.
  std::string text() {
    std::lock_guard guard(lock_);
    return text_;
  }

 protected:
  // The inner block releases the lock before the notification, so a woken waiter can take it
  // straight away. All the bytes are accepted, hence the return of n.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    {
      std::lock_guard guard(lock_);
      text_.append(s, static_cast<size_t>(n));
    }
    written_.notify_all();
    return n;
  }
  // No put area is ever set up, so single characters come here; passing them to xsputn gives them
  // the same locking and notification. For end-of-file there is nothing to store, and not_eof
  // reports success, because returning eof would mean failure.
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }

 private:
  // Guards text_, which the runner writes and a running case reads.
  std::mutex lock_;
  std::condition_variable written_;
  std::string text_;
};

// Lets the case body reach the stream of the current test. It must be set before the run starts
// and is cleared once run_cases has returned, before the stream goes out of scope.
WatchedStream* g_watched = nullptr;
std::atomic<bool> g_news_seen_while_running{false};

void says_news_then_waits() {
  live_news("a promise broke; shrinking it");
  live_news("replay: sh /tmp/day.sh");
  // Bounded only so that a runner that holds news back fails this case
  // instead of hanging the test: it shows within a tenth of a second.
  g_news_seen_while_running =
      g_watched->wait_for("replay: sh /tmp/day.sh\n", std::chrono::seconds(30));
  // Nothing waits for this line, so it tests the other path: news still pending when the case
  // returns must come out ahead of the verdict.
  live_news("said as it ends");
}

// What a case says as news is shown while the case still runs, in order,
// each once; what it says as it ends, before its verdict.
TEST(RunnerFormats, NewsIsShownWhileTheCaseRuns) {
  WatchedStream watched;
  g_watched = &watched;
  std::ostream out(&watched);
  const TestCase cases[] = {{"news_case", says_news_then_waits}};
  run_cases(cases, parse_cli({}), out, false);
  g_watched = nullptr;
  EXPECT_TRUE(g_news_seen_while_running);
  const std::string report = watched.text();
  EXPECT_NE(report.find("test news_case ... a promise broke; shrinking it\n"
                        "test news_case ... replay: sh /tmp/day.sh\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("test news_case ... said as it ends\ntest news_case ... ok"),
            std::string::npos)
      << report;
  // The second search starts one character after the first match, so a match there means that the
  // line was printed twice.
  EXPECT_EQ(report.find("shrinking it", report.find("shrinking it") + 1), std::string::npos)
      << report;
}

TEST(RunnerFormats, TerseIsOneCharacterPerCaseThenTheFailures) {
  std::string report;
  run(kMixed, {"-q", "--test-threads", "1"}, &report);
  // One mark per case in table order: alpha passes, beta and gamma fail, delta passes, alphabet
  // fails. One thread is needed for that order.
  EXPECT_NE(report.find("\nrunning 5 tests on 1 thread\n.FF.F\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("test alpha_passes"), std::string::npos) << report;
  EXPECT_NE(report.find("---- beta_fails ----\nfixed text: value\n"), std::string::npos) << report;
  EXPECT_NE(report.find("test result: FAILED. 2 passed; 3 failed;"), std::string::npos) << report;
  run(kWithIgnored, {"--format", "terse"}, &report);
  // The two ignored cases are marked before the one that ran, although alpha_passes stands first
  // in the table.
  EXPECT_NE(report.find("\nii.\n"), std::string::npos) << report;
}

TEST(RunnerMain, ColourIsUsedOnlyWhenAskedForOrOnATerminal) {
  // One case passes and one fails, so that both the green verdict and the red total appear.
  const TestCase cases[] = {{"alpha_passes", passes}, {"beta_fails", fails_with_message}};
  // The string is taken by value because argv needs pointers to characters that may be modified.
  auto run_with = [&](std::string colour) {
    std::string prog = "hook_chain";
    char* argv[] = {prog.data(), colour.data(), nullptr};
    testing::internal::CaptureStdout();
    EXPECT_EQ(run_main(2, argv, cases), kExitFailed);
    return testing::internal::GetCapturedStdout();
  };
  const std::string always = run_with("--color=always");
  // 32 is green, 31 is red and 0 resets. The codes enclose only the verdict word, so the rest of
  // the line stays plain.
  EXPECT_NE(always.find("test alpha_passes ... \x1b[32mok\x1b[0m"), std::string::npos) << always;
  EXPECT_NE(always.find("test result: \x1b[31mFAILED\x1b[0m."), std::string::npos) << always;
  // Captured output is a file, not a terminal: auto means none.
  for (const char* choice : {"--color=never", "--color=auto"}) {
    const std::string plain = run_with(choice);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos) << choice << "\n" << plain;
    EXPECT_NE(plain.find("test alpha_passes ... ok"), std::string::npos) << plain;
  }
}

TEST(RunnerMain, ExitStatusIsTwoOnABadCommandLine) {
  const TestCase none[] = {{"a", passes}};
  char prog[] = "hook_chain", bad[] = "--nope";
  char* argv[] = {prog, bad, nullptr};
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_main(2, argv, none), kExitUsage);
  std::string err = testing::internal::GetCapturedStderr();
  // One line, as libtest: the error and where the options are listed.
  EXPECT_EQ(err, "error: unknown option '--nope'; hook_chain --help lists the options\n");
}

// run_main as a user runs it; returns the exit status, stdout and stderr.
struct MainRun {
  int status;
  std::string out, err;
};
// Builds argv the way the C runtime does, with a closing null pointer that argc does not count.
// The pointers refer to the strings in args, so args must not change after they are collected.
// Both streams are captured around the one call, and both captures are ended before returning.
MainRun run_main_with(std::vector<std::string> args, std::span<const TestCase> cases,
                      std::span<const TestCase> ignored = {}, std::string_view tool = {}) {
  args.insert(args.begin(), "hook_chain");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  MainRun run;
  run.status = run_main(static_cast<int>(args.size()), argv.data(), cases, ignored, tool);
  run.out = testing::internal::GetCapturedStdout();
  run.err = testing::internal::GetCapturedStderr();
  return run;
}

// POSIX calls set up its directory and TMPDIR; the logic is the same on Windows.
#ifndef _WIN32
std::atomic<int> cases_run{0};
void counts_its_runs() {
  ++cases_run;
}

TEST(RunnerMain, WhatStopsTheRunIsFoundBeforeTheFirstCaseAndExitsTwo) {
  const TestCase cases[] = {{"counted", counts_its_runs}};
  const PrivateTempDir private_dir("hook_chain_runner_test");
  const std::string dir = private_dir.path().string();
  struct Row {
    std::vector<std::string> args;
    const char* tmpdir;  // null: unchanged
    std::string said;
  };
  // An expected text is compared with the whole of stderr. The TMPDIR row leaves it empty, because
  // there only the closing advice is checked.
  const Row rows[] = {
      {{"--junit", dir + "/no/such/r.xml"},
       nullptr,
       "error: cannot create the JUnit report " + dir +
           "/no/such/r.xml: No such file or directory; give --junit a file in an existing, "
           "writable directory\n"},
      {{"--junit", dir},
       nullptr,
       "error: --junit names a directory, " + dir + "; give it a file name, such as " + dir +
           "/hook_chain.xml\n"},
      {{"--ignored", "--include-ignored"},
       nullptr,
       "error: --ignored and --include-ignored cannot be used together; hook_chain --help lists "
       "the options\n"},
      {{"--tool-timeout", "0"},
       nullptr,
       "error: --tool-timeout expects a whole number of seconds from 1 to 86400, got '0'; "
       "hook_chain --help lists the options\n"},
      {{}, "/no/such/tmp", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.args));
    std::optional<ScopedEnv> tmpdir;
    // Created only for rows that name a directory, and destroyed right after the run, so the
    // override covers that run and not the checks after it.
    if (row.tmpdir != nullptr) tmpdir.emplace("TMPDIR", row.tmpdir);
    cases_run = 0;
    const MainRun run = run_main_with(row.args, cases);
    tmpdir.reset();
    EXPECT_EQ(run.status, kExitUsage);
    EXPECT_EQ(cases_run.load(), 0);
    // The error goes to stderr alone; even the opening lines of a report on stdout would mean that
    // the run had already begun.
    EXPECT_EQ(run.out, "");
    if (!row.said.empty())
      EXPECT_EQ(run.err, row.said);
    else
      EXPECT_NE(run.err.find("; check that TMPDIR names a writable directory\n"), std::string::npos)
          << run.err;
  }
  // A JUnit file that can be created is there before the first case runs.
  const std::string junit = dir + "/r.xml";
  // The body is a lambda that captures nothing, so the path of the report reaches it through an
  // environment variable.
  const TestCase sees_file[] = {
      {"sees_the_file", [] { HC_ASSERT(std::filesystem::exists(std::getenv("JUNIT_AT"))); }}};
  // Called on the spot, so that the variable is set only while this run lasts.
  const MainRun ok = [&] {
    ScopedEnv junit_at("JUNIT_AT", junit);
    return run_main_with({"--junit", junit}, sees_file);
  }();
  EXPECT_EQ(ok.status, kExitAllPassed) << ok.out << ok.err;
  EXPECT_TRUE(std::filesystem::file_size(junit) > 0);
}

#endif

TEST(RunnerMain, TheReportNamesTheToolAndHowToRunTheIgnoredCases) {
  const TestCase plain[] = {{"alpha_passes", passes}};
  const TestCase contract[] = {{"contract_one", passes}, {"contract_two", passes}};
  const MainRun run = run_main_with({}, plain, contract, "/opt/my quarv");
  // Searching backwards from position 0 can match only at the very start, so this checks that the
  // output begins with these lines. The 3 tests are the plain case and the 2 ignored ones, and the
  // space in the tool's path is printed as it is.
  EXPECT_EQ(run.out.rfind("\ntool under test: /opt/my quarv (2 contract cases ignored)\n\n"
                          "running 3 tests",
                          0),
            0u)
      << run.out;
  EXPECT_NE(run.out.find("filtered out; finished in "), std::string::npos);
  EXPECT_NE(run.out.find("\n2 contract cases ignored; --include-ignored runs the whole contract\n"),
            std::string::npos)
      << run.out;
  // Nothing ignored, no hint; --help names the tool.
  EXPECT_EQ(run_main_with({"--include-ignored"}, plain, contract, "/opt/q")
                .out.find("contract cases ignored"),
            std::string::npos);
  EXPECT_NE(run_main_with({"--help"}, plain, contract, "/opt/q")
                .out.find("fixed at build time:\n  /opt/q\n"),
            std::string::npos);
}

TEST(RunnerMain, AFilterThatMatchesNothingNamesTheClosestCases) {
  const TestCase plain[] = {{"hook_check_clears_idle_ready", passes},
                            {"hook_idle_sets_idle_ready", passes},
                            {"full_hook_chain_deliver_check_idle", passes},
                            {"session_cache_populated_on_lookup", passes}};
  const TestCase contract[] = {{"hook_check_serves_only_its_own_agent", passes}};
  struct Row {
    std::vector<std::string> args;
    std::string said;
  };
  // In the first two rows a slightly misspelt name must bring up the intended case, with --exact
  // and without it. The space at the end of the expected text pins the whole name in first place,
  // followed by something more.
  const Row rows[] = {
      {{"hook_chek_clears"},
       "\nno case matches the filters; nothing ran\nclosest case names: "
       "hook_check_clears_idle_ready "},
      {{"--exact", "hook_idle_set_idle_ready"},
       "\nno case matches the filters; nothing ran\nclosest case names: "
       "hook_idle_sets_idle_ready "},
      // An ignored case named exactly is not "nothing": the hint says how to run it.
      {{"--exact", "hook_check_serves_only_its_own_agent"},
       "\nhook_check_serves_only_its_own_agent is a contract case, ignored unless asked for; add "
       "--include-ignored to run it\n"},
  };
  for (const auto& row : rows) {
    const MainRun run = run_main_with(row.args, plain, contract);
    // Suggestions are only advice: the run still counts as passed, as other empty selections do.
    EXPECT_EQ(run.status, kExitAllPassed);
    EXPECT_NE(run.out.find(row.said), std::string::npos) << row.said << "\n" << run.out;
  }
}

TEST(RunnerMain, ShuffleSeedIsPrintedWhenTheRunStarts) {
  const TestCase cases[] = {{"alpha_passes", passes}, {"beta_passes", passes}};
  const MainRun pretty = run_main_with({"--shuffle-seed", "42"}, cases);
  const size_t seed =
      pretty.out.find("shuffle seed: 42 (replay this order with --shuffle-seed 42)\n");
  ASSERT_NE(seed, std::string::npos) << pretty.out;
  // The seed comes before the first verdict, so it is already known if the run is cut short.
  EXPECT_LT(seed, pretty.out.find("test alpha_passes")) << pretty.out;
  const MainRun json = run_main_with({"--shuffle-seed", "42", "--format", "json"}, cases);
  // Takes the text up to the first line feed, which is the event that opens the suite; the seed is
  // part of that event and not a line of its own.
  const auto started = nlohmann::json::parse(json.out.substr(0, json.out.find('\n')));
  EXPECT_EQ(started["event"], "started");
  EXPECT_EQ(started["shuffle_seed"], 42u);
}

// Fails on every second run: a flaky tool's pattern.
std::atomic<int> flaky_runs{0};
// The count goes up before the test, so odd runs pass and even ones fail: with 4 runs, 1 and 3
// pass, 2 and 4 fail.
void fails_every_second_run() {
  HC_ASSERT_MSG(++flaky_runs % 2 == 1, "second run fails");
}

TEST(RunnerRepeat, FailuresCarryTheirRunNumberAndAreTalliedPerCase) {
  // Starts from an even count, so that the first run is an odd one. One thread keeps the counter
  // in step with the run numbers the report prints.
  flaky_runs = 0;
  const TestCase cases[] = {{"flaky", fails_every_second_run}, {"steady", passes}};
  std::string report;
  RunSummary summary = run(cases, {"--repeat", "4", "--test-threads", "1"}, &report);
  EXPECT_EQ(exit_status(summary), kExitFailed);
  for (const char* header : {"\n---- flaky (run 2) ----\nsecond run fails\n",
                             "\n---- flaky (run 4) ----\nsecond run fails\n",
                             "\nfailed runs:\n    flaky: failed 2 of 4 runs\n"})
    EXPECT_NE(report.find(header), std::string::npos) << header << "\n" << report;
  EXPECT_EQ(report.find("steady: failed"), std::string::npos) << report;
  // Every JUnit test case has a name of its own.
  const std::string xml = junit_report(summary, "hook_chain");
  // 2 cases with 4 runs each need 8 distinct names, for passing runs as well as failing ones.
  for (int r = 1; r <= 4; ++r)
    for (const char* name : {"flaky", "steady"})
      EXPECT_NE(xml.find(std::string("name=\"") + name + " (run " + std::to_string(r) + ")\""),
                std::string::npos)
          << name << r << xml;
}

TEST(JunitReport, StaysWellFormedWhateverTheMessageHolds) {
  RunSummary summary;
  summary.results.push_back({"ok_case", true, "", {}, "", false});
  // The message gathers what breaks XML: the end mark of a CDATA section, markup characters,
  // control characters that XML 1.0 forbids, and a byte that is never valid in UTF-8.
  summary.results.push_back({"bad_case",
                             false,
                             "got: ]]> <x> & \"q\" \x01\x1b[31m \xFF end\nsecond line",
                             {},
                             "",
                             false});
  const std::string xml = junit_report(summary, "hook_chain");
  EXPECT_NE(xml.find("tests=\"2\" failures=\"1\""), std::string::npos);
  EXPECT_NE(xml.find("<testcase classname=\"hook_chain\" name=\"ok_case\""), std::string::npos);
  // Markup characters become entities, control characters become visible text such as \x01, and
  // the invalid byte becomes the three bytes EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_NE(xml.find("got: ]]&gt; &lt;x&gt; &amp; &quot;q&quot; \\x01\\x1B[31m \xEF\xBF\xBD end"),
            std::string::npos)
      << xml;
  // No raw control character other than the line feeds between elements.
  for (char c : xml) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\n') << int(c);
  EXPECT_EQ(xml.find("]]>"), std::string::npos);
}

}  // namespace
}  // namespace hook_chain
