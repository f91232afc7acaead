// Exploration against fault_quarv: every fault of the fault tables, the
// contract's and the ones no fixed case sees, is found by at most 30 s of
// exploration on each of three fixed seeds and shrunk to at most 10 steps;
// every form the tool is free to choose explores 20 s clean, and so does
// contrary_quarv with each of its choices alone and with all. Hours of tool
// runs in all, so CTest runs it only when configured with
// -DHOOK_CHAIN_EXPLORE_TABLE=ON; `explore_table_test --gtest_filter=*name*`
// runs one row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "contrary_quarv/choices.h"
#include "driver/child_process.h"
#include "test_support.h"

namespace hook_chain {
namespace {

// What fault_quarv breaks, by the name HOOK_CHAIN_FAULT gives it.
const char* const kBroken[] = {
    "check_prints_when_empty",
    "check_exits_non_zero",
    "check_keeps_has_messages",
    "check_recreates_idle_ready",
    "check_deletes_rows_instead_of_marking",
    "check_leaves_rows_waiting",
    "check_output_without_element",
    "check_output_without_hook_key",
    "check_output_without_body",
    "check_writes_no_cache",
    "check_writes_cache_inside_perch",
    "check_cache_without_agent_id",
    "check_prints_invalid_utf8_when_empty",
    "check_killed_by_signal",
    "idle_prints_something",
    "idle_exits_non_zero",
    "idle_sets_no_marker",
    "idle_renames_inbox_to_upper_case",
    "idle_renames_inbox_to_done",
    "idle_moves_inbox_out",
    "idle_adds_second_msg",
    "check_fails_noisily",
    "deliver_fails",
    "deliver_raises_no_marker",
    "check_hands_over_only_first",
    "check_writes_raw_json",
    "check_skips_xml_escaping",
    "check_replaces_non_ascii",
    "check_cuts_long_bodies",
    "check_fails_on_bad_event",
    "idle_fails_on_bad_event",
    "check_prints_error_to_stdout",
    "idle_swallows_waiting",
    "idle_prints_waiting",
    "check_trims_bodies",
    "idle_clears_has_messages",
    "deliver_raises_marker_once",
    "check_clears_every_idle_ready",
    "check_loses_one_long_row_under_load",
    "check_exits_without_reading",
    "idle_hangs",
    "check_closes_stdout_early",
    "check_marks_before_writing",
    "deliver_reads_once",
    "deliver_reads_one_line",
    "deliver_trims_text",
    "deliver_to_first_agent",
    "check_fails_on_damaged_state",
    "idle_fails_on_damaged_state",
    "check_rejects_unknown_members",
    "idle_rejects_unknown_members",
    "check_crashes_on_huge_event",
    "check_serves_first_agent",
    "idle_serves_first_agent",
    "check_trusts_stale_cache",
    "deliver_keeps_only_latest",
    "deliver_loses_one_under_load",
    "deliver_repeats_one_under_load",
    "check_batches_clearing_marker",
    "check_drops_planted_when_deliveries_wait",
    "idle_repeats_last_message",
    "check_repeats_last_output",
    "check_leaves_background_process",
    "check_floods_both_streams",
    "hooks_match_session_by_prefix",
    "deliver_matches_recipient_ignoring_case",
    "hooks_find_session_in_compact_info_json_only",
    "hooks_scan_only_64_agents",
    "check_clears_has_messages_after_hand_over",
    "check_turns_line_separators_into_line_feeds",
    "check_writes_line_ends_as_line_feeds",
    "deliver_reads_text_mode",
    "check_drops_messages_from_unusual_senders",
    "deliver_ends_text_at_a_lone_dot",
    "deliver_quotes_from_lines",
    "idle_blocks_stop_when_inbox_fills",
    "deliver_decodes_each_4_kib_read_alone",
    "check_escapes_bodies_in_64_kib_blocks",
    "check_escapes_only_common_json_characters",
    "deliver_drops_text_with_control_characters",
    "deliver_names_messages_by_sender_and_second",
    "deliver_numbers_messages_per_sender_without_lock",
    "hooks_fail_on_null_in_event",
    "hooks_ignore_events_nested_past_64_levels",
    "hooks_ignore_qet_home",
    "deliver_ignores_qet_home",
    "hooks_match_session_ignoring_case",
    "hooks_match_session_trimmed",
    "hooks_match_session_normalised",
    "hooks_unescape_session_twice",
    "deliver_skips_text_already_waiting",
    "check_hands_over_each_text_once",
    "hooks_stop_at_first_unreadable_entry",
    "check_fails_on_msg_folder_in_inbox",
    "deliver_drops_for_unregistered_recipient",
    "check_hands_over_kept_messages_again",
    "deliver_numbers_messages_per_sender_ignoring_case",
    "deliver_skips_messages_an_agent_sends_itself",
    "check_takes_inbox_files_named_like_msg",
    "idle_finishes_interrupted_inbox_writes",
    "hooks_read_event_members_ignoring_case",
    "hooks_prefer_session_id_in_camel_case",
    "check_requeues_rows_past_its_last_id",
    "hooks_need_userprofile",
    "check_writes_ascii_under_c_locale",
    "spool_opened_by_unescaped_uri",
    "check_serves_only_post_tool_use",
    "hooks_read_event_with_one_read",
    "check_ignores_write_errors",
    "check_skips_ids_past_32_bits",
    "check_holds_rows_stamped_in_the_future",
    "hooks_take_an_empty_session_variable",
    "hooks_serve_the_agent_of_their_folder",
    // Harmless to the seven, not to the whole contract: a second delivery
    // overwrites the first in the side store; a second inbox file takes the
    // first one's new name.
    "deliver_elsewhere",
    "idle_rewrites_msg_under_new_name",
};

// What it does differently where the contract leaves the tool free.
const char* const kHarmless[] = {
    "check_cache_other_layout",
    "check_hands_over_in_batches",
    "check_white_space_when_empty",
    "deliver_prints_confirmation",
    "deliver_trims_final_line_feed",
    "hooks_stop_reading_after_1_mib",
    "leaves_detached_process",
    "lots_of_stderr",
    "markers_with_content",
    "output_flat_and_reversed",
    "output_in_another_member_indented",
    "output_in_small_pieces",
    "output_with_cdata",
    "output_with_crlf_json",
    "output_with_entities",
    "output_with_html_safe_escapes",
    "output_with_numeric_references",
    "output_with_text_around_element",
    "output_with_unicode_escapes",
    "output_with_xml_decorations",
    "slow_reader",
};

const uint64_t kSeeds[] = {1, 2, 3};

std::string row_name(const char* fault, uint64_t seed) {
  return std::string(fault) + "_seed_" + std::to_string(seed);
}

// Runs `suite` (hook_chain built against some tool) as an exploration alone.
ChildResult explore_with(const std::function<ChildResult(std::vector<std::string>)>& suite,
                         uint64_t seed, int seconds, std::vector<std::string> more) {
  // No case matches the filter: the run is the exploration alone. A tool
  // bound that finds a hang in seconds, yet lets a 16 MiB event through on
  // a loaded machine. Unless a test names one, a memory of its own: days
  // another row kept would be replayed first.
  std::optional<PrivateTempDir> memory;
  if (std::find(more.begin(), more.end(), "--explore-memory") == more.end()) {
    memory.emplace("hook_chain-memory");
    more.insert(more.end(), {"--explore-memory", memory->path().string()});
  }
  std::vector<std::string> args = {"--exact",        "no_case",
                                   "--explore",      std::to_string(seconds),
                                   "--explore-seed", std::to_string(seed),
                                   "--tool-timeout", "10",
                                   "--test-threads", "1"};
  // The table runs one job a row unless HOOK_CHAIN_TABLE_JOBS asks for more
  // (--test-threads 1 caps the default); a test's own --explore-jobs wins.
  const char* jobs = std::getenv("HOOK_CHAIN_TABLE_JOBS");
  if (jobs != nullptr && std::find(more.begin(), more.end(), "--explore-jobs") == more.end())
    more.insert(more.end(), {"--explore-jobs", jobs});
  args.insert(args.end(), more.begin(), more.end());
  return suite(std::move(args));
}

ChildResult explore(const char* fault, uint64_t seed, int seconds,
                    std::vector<std::string> more = {}) {
  return explore_with(
      [&](std::vector<std::string> args) { return run_faulty_suite(fault, std::move(args)); }, seed,
      seconds, std::move(more));
}

// hook_chain built against contrary_quarv, making `choices`.
ChildResult explore_contrary(const std::string& choices, uint64_t seed, int seconds) {
  return explore_with(
      [&](std::vector<std::string> args) {
        ChildRequest request;
        request.program = HOOK_CHAIN_CONTRARY;
        request.args = std::move(args);
        request.env_overrides = {{"HOOK_CHAIN_CHOICES", choices}, {"NO_COLOR", "1"}};
        request.time_limit = std::chrono::minutes(5);
        return run_child(request);
      },
      seed, seconds, {});
}

// The path of the replay script a report names; empty when it names none.
std::string replay_script_of(const std::string& report) {
  std::smatch m;
  return std::regex_search(report, m, std::regex("replay script: (\\S+\\.sh)")) ? m[1].str() : "";
}

// The number of the last step the report shows.
int steps_shown(const std::string& report) {
  const std::regex step(R"(\n  ([0-9]+)\. )");
  int last = 0;
  for (std::sregex_iterator it(report.begin(), report.end(), step), end; it != end; ++it)
    last = std::stoi((*it)[1].str());
  return last;
}

class ExploreFinds : public testing::TestWithParam<std::tuple<const char*, uint64_t>> {};

TEST_P(ExploreFinds, TheFaultShrunkToTenStepsAtMost) {
  const auto [fault, seed] = GetParam();
  const ChildResult run = explore(fault, seed, 30);
  EXPECT_EQ(run.code, 101) << run.out;
  EXPECT_NE(run.out.find("exploration broke a promise: "), std::string::npos) << run.out;
  const int steps = steps_shown(run.out);
  EXPECT_GE(steps, 1) << run.out;
  EXPECT_LE(steps, 10) << run.out;
  // The script is a user's to keep; the table's are not.
  if (const std::string script = replay_script_of(run.out); !script.empty())
    std::filesystem::remove(script);
  // The figures the closing note of a table run gathers.
  // The report's line, not what was said when the fault was found.
  const size_t found = run.out.find("found after ", run.out.find("draws it first), "));
  if (found != std::string::npos)
    std::printf("%s: %s\n", row_name(fault, seed).c_str(),
                run.out.substr(found, run.out.find('\n', found) - found).c_str());
}

INSTANTIATE_TEST_SUITE_P(Faults, ExploreFinds,
                         testing::Combine(testing::ValuesIn(kBroken), testing::ValuesIn(kSeeds)),
                         [](const auto& info) {
                           return row_name(std::get<0>(info.param), std::get<1>(info.param));
                         });

class ExploreAccepts : public testing::TestWithParam<std::tuple<const char*, uint64_t>> {};

TEST_P(ExploreAccepts, TheFreedomFor20Seconds) {
  const auto [fault, seed] = GetParam();
  const ChildResult run = explore(fault, seed, 20);
  EXPECT_EQ(run.code, 0) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Freedoms, ExploreAccepts,
                         testing::Combine(testing::ValuesIn(kHarmless), testing::ValuesIn(kSeeds)),
                         [](const auto& info) {
                           return row_name(std::get<0>(info.param), std::get<1>(info.param));
                         });

// contrary_quarv's choices, the other ones than the stand-in's wherever the
// contract leaves the tool free: each alone, then all at once.
std::vector<std::string> contrary_choices() {
  std::vector<std::string> choices(contrary_quarv::choice_names().begin(),
                                   contrary_quarv::choice_names().end());
  choices.push_back("all");
  return choices;
}

class ExploreAcceptsChoice : public testing::TestWithParam<std::tuple<std::string, uint64_t>> {};

TEST_P(ExploreAcceptsChoice, TheChoiceFor20Seconds) {
  const auto& [choices, seed] = GetParam();
  const ChildResult run = explore_contrary(choices, seed, 20);
  EXPECT_EQ(run.code, 0) << run.out;
}

INSTANTIATE_TEST_SUITE_P(ContraryChoices, ExploreAcceptsChoice,
                         testing::Combine(testing::ValuesIn(contrary_choices()),
                                          testing::ValuesIn(kSeeds)),
                         [](const auto& info) {
                           return row_name(std::get<0>(info.param).c_str(),
                                           std::get<1>(info.param));
                         });

}  // namespace
}  // namespace hook_chain

namespace hook_chain {
namespace {

// The report of a found fault leads to it: the seed, a short day, and a
// script that shows the fault again when run against the same tool.
TEST(ExploreReport, GivesTheSeedTheStepsAndAScriptThatReplaysThem) {
  const ChildResult run = explore("check_hands_over_only_first", 2, 10);
  ASSERT_EQ(run.code, 101) << run.out;
  EXPECT_NE(run.out.find("test explore ... FAILED"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("--explore-seed 2 --explore-day "), std::string::npos) << run.out;
  // The promise's source, for checking the claim in one read.
  EXPECT_NE(run.out.find("\n  the promise: "), std::string::npos) << run.out;
  EXPECT_LE(steps_shown(run.out), 10) << run.out;
  const std::string path = replay_script_of(run.out);
  ASSERT_FALSE(path.empty()) << run.out;

  // The script run against the faulty tool and against the sound one (the
  // same binary with no fault named).
  auto replay = [&](const char* fault) {
    ChildRequest request;
    request.program = "/bin/sh";
    request.args = {path, FAULT_QUARV};
    request.env_overrides = {{"HOOK_CHAIN_FAULT", fault}};
    const ChildResult replayed = run_child(request);
    EXPECT_EQ(replayed.code, 0) << replayed.err;
    const size_t home = replayed.out.find("home kept: ");
    EXPECT_NE(home, std::string::npos) << replayed.out;
    if (home != std::string::npos)
      std::filesystem::remove_all(
          replayed.out.substr(home + 11, replayed.out.find(' ', home + 11) - home - 11));
    return replayed.out;
  };
  const std::string faulty = replay("check_hands_over_only_first");
  const std::string sound = replay("");
  std::filesystem::remove(path);
  // The faulty replay hands a message over, and loses one that the report
  // names and the sound replay hands over. Which day shrinking reaches, and
  // so which promise it shows broken, depends on the machine: no one day is
  // asked for.
  EXPECT_NE(faulty.find("</message>"), std::string::npos) << faulty;
  std::string named;
  for (const char* line : {"\n  expected: ", "\n  the tool: "}) {
    const size_t at = run.out.find(line);
    ASSERT_NE(at, std::string::npos) << run.out;
    named += run.out.substr(at, run.out.find('\n', at + 1) - at);
  }
  const std::regex tag(R"(\[\[m[0-9]+\]\])");
  bool shown_lost = false;
  for (std::sregex_iterator it(named.begin(), named.end(), tag), end; it != end; ++it)
    if (faulty.find(it->str()) == std::string::npos && sound.find(it->str()) != std::string::npos)
      shown_lost = true;
  EXPECT_TRUE(shown_lost) << run.out << "\nfaulty replay:\n"
                          << faulty << "\nsound replay:\n"
                          << sound;
}

// The day number a report names ("seed 2, day 14 (").
std::string day_of(const std::string& report) {
  std::smatch m;
  return std::regex_search(report, m, std::regex(R"(, day ([0-9]+) \()")) ? m[1].str() : "";
}

// Two jobs explore at once; the day a report names, drawn first by one job,
// breaks the promise again on its own.
TEST(ExploreJobs, ADayFoundByOneOfTwoJobsRepeatsAlone) {
  const ChildResult run = explore("check_hands_over_only_first", 2, 20, {"--explore-jobs", "2"});
  ASSERT_EQ(run.code, 101) << run.out;
  EXPECT_NE(run.out.find("on 2 job(s)"), std::string::npos) << run.out;
  const std::string day = day_of(run.out);
  ASSERT_FALSE(day.empty()) << run.out;
  if (const std::string script = replay_script_of(run.out); !script.empty())
    std::filesystem::remove(script);

  const ChildResult again =
      explore("check_hands_over_only_first", 2, 20, {"--explore-jobs", "1", "--explore-day", day});
  ASSERT_EQ(again.code, 101) << again.out;
  EXPECT_EQ(day_of(again.out), day) << again.out;
  if (const std::string script = replay_script_of(again.out); !script.empty())
    std::filesystem::remove(script);
}

// The evidence the one kept day in `folder` holds.
std::string kept_evidence(const std::filesystem::path& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path());
    const auto kept = nlohmann::json::parse(in);
    return kept.value("evidence", std::string());
  }
  return "";
}

size_t kept_files(const std::filesystem::path& folder) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    n += entry.path().filename().string().rfind("kept-day-", 0) == 0 ? 1 : 0;
  return n;
}

// A failing day is kept, replayed first by the next run, which fails on it
// at once, and dropped after the mended tool passed it three runs in a row.
TEST(ExploreMemory, KeepsAFailingDayUntilTheMendedToolPassesItThrice) {
  PrivateTempDir memory("hook_chain-memory");
  const std::vector<std::string> kept = {"--explore-memory", memory.path().string()};
  const ChildResult found = explore("check_hands_over_only_first", 2, 20, kept);
  ASSERT_EQ(found.code, 101) << found.out;
  EXPECT_EQ(kept_files(memory.path()), 1u);
  if (const std::string script = replay_script_of(found.out); !script.empty())
    std::filesystem::remove(script);
  // With what showed the fault, to read should it never come back: the
  // promise, how often it was confirmed, the failing step's commands.
  const std::string evidence = kept_evidence(memory.path());
  EXPECT_NE(evidence.find("exploration broke a promise: "), std::string::npos) << evidence;
  EXPECT_NE(evidence.find(" confirming run(s)"), std::string::npos) << evidence;
  EXPECT_NE(evidence.find("fault_quarv hook-check"), std::string::npos) << evidence;
  EXPECT_NE(evidence.find("  ended: exit code 0"), std::string::npos) << evidence;

  // Another seed: the kept day comes first and fails again, kept once still.
  const ChildResult replayed = explore("check_hands_over_only_first", 7, 20, kept);
  ASSERT_EQ(replayed.code, 101) << replayed.out;
  EXPECT_NE(replayed.out.find("replayed 1 kept day(s) from " + memory.path().string() +
                              ": 1 still fail(s)"),
            std::string::npos)
      << replayed.out;
  EXPECT_NE(replayed.out.find("a day kept from an earlier run"), std::string::npos) << replayed.out;
  // The generator has not changed since: the record draws the day it kept.
  EXPECT_EQ(replayed.out.find("another day than kept"), std::string::npos) << replayed.out;
  EXPECT_EQ(day_of(replayed.out), day_of(found.out)) << replayed.out;
  EXPECT_EQ(kept_files(memory.path()), 1u);
  if (const std::string script = replay_script_of(replayed.out); !script.empty())
    std::filesystem::remove(script);

  // The tool mended: the kept day passes, and the run explores on.
  for (int run = 1; run <= 3; ++run) {
    const ChildResult mended = explore("", 7, 1, kept);
    ASSERT_EQ(mended.code, 0) << mended.out;
    EXPECT_NE(mended.out.find("replayed 1 kept day(s) from " + memory.path().string() +
                              ": 0 still fail(s)"),
              std::string::npos)
        << mended.out;
    EXPECT_NE(mended.out.find("commands/s on"), std::string::npos) << mended.out;
    EXPECT_EQ(mended.out.find("dropped after passing 3 runs") != std::string::npos, run == 3)
        << mended.out;
  }
  EXPECT_EQ(kept_files(memory.path()), 0u);
}

// --explore-forget drops what was kept before it explores.
TEST(ExploreMemory, ForgetDropsTheKeptDays) {
  PrivateTempDir memory("hook_chain-memory");
  const std::vector<std::string> kept = {"--explore-memory", memory.path().string()};
  const ChildResult found = explore("check_hands_over_only_first", 2, 20, kept);
  ASSERT_EQ(found.code, 101) << found.out;
  if (const std::string script = replay_script_of(found.out); !script.empty())
    std::filesystem::remove(script);
  std::vector<std::string> forget = kept;
  forget.push_back("--explore-forget");
  const ChildResult fresh = explore("", 7, 1, forget);
  ASSERT_EQ(fresh.code, 0) << fresh.out;
  EXPECT_NE(fresh.out.find("forgot 1 kept day(s)"), std::string::npos) << fresh.out;
  EXPECT_EQ(fresh.out.find("replayed"), std::string::npos) << fresh.out;
  EXPECT_EQ(kept_files(memory.path()), 0u);
}

}  // namespace
}  // namespace hook_chain
