// hook_chain built against fault_quarv: for each fault, exactly the cases
// that exist to catch it fail, with their own message, and every other case
// still passes; where the tool is free to differ, every case passes. The
// contract rows run the contract cases too, and their faults pass the seven.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string_view>

#include "driver/child_process.h"
#include "test_support.h"

namespace hook_chain {
namespace {

// These seven names are looked up in the listing of each row, whatever arguments the row passes,
// so renaming or dropping one of them in the suite breaks the rows until this array follows. The
// last test in the file counts on the same seven through its "7 failed" text, so a case added or
// removed means changing both places.
const char* const kAllCases[] = {
    "hook_check_no_messages_returns_empty",
    "hook_check_drains_pending_message",
    "hook_check_clears_idle_ready",
    "session_cache_populated_on_lookup",
    "hook_idle_sets_idle_ready",
    "hook_idle_leaves_messages_for_poll",
    "full_hook_chain_deliver_check_idle",
};

// One case that has to fail under a fault, with a fragment of the message it has to fail with. The
// rows and the helpers below fill it by position, case name first, so swapping the two members
// would still compile, as both are strings.
struct Expected {
  // The bare name, exactly as the --list output spells it, without the " (run 1)" that repeated
  // runs add to their report lines.
  std::string case_name;
  // It is searched as a plain substring, so it can start or stop in the middle of a sentence and
  // leave the rest free. "; handed over more than once: msg-sender-", for instance, accepts
  // whatever follows the last hyphen.
  std::string text;  // must appear in the case's failure report
};

// One fault with its full outcome. The failures have to be complete: a listed case that runs and
// is not named here must report ok, so forgetting one that fails breaks the row just as a wrong
// text does.
struct FaultRow {
  // It selects the fault for the run and also becomes the last part of the GoogleTest name through
  // row_name. It may therefore hold only letters, digits and underscores, and must be unique
  // within its table. The same fault may stand in two tables, as slow_reader and
  // check_white_space_when_empty do, because their instantiations have different prefixes.
  const char* fault;
  // Name each case at most once. The test copies this list into a map keyed by case name, so a
  // second entry for the same case would replace the first, and the first text would go unchecked.
  std::vector<Expected> failures;  // empty: all seven cases pass
  // These go both to the suite run and to the --list call, so that the listing is taken under the
  // same filters as the run it is compared with. The default lets the rows of the first table
  // leave them out.
  std::vector<std::string> args = {};
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FaultRow. Without it a failing row would be printed as a dump of the object's raw bytes instead
// of the fault's name.
void PrintTo(const FaultRow& row, std::ostream* os) {
  *os << row.fault;
}

// Every case hook_chain_faulty lists with `args`, and whether it is marked
// ignored (its --list output).
std::vector<std::pair<std::string, bool>> listed_cases(const std::vector<std::string>& args) {
  // No fault is chosen for this call, since it asks for names and not for verdicts.
  ChildRequest request;
  request.program = HOOK_CHAIN_FAULTY;
  request.args = args;
  // Appended to the copy in the request, so the row's own arguments stay as they were for the
  // checks that search them for --include-ignored and --repeat.
  request.args.push_back("--list");
  // The exit code is not looked at here. A call that printed nothing gives an empty list, and the
  // caller then reports each of the seven cases as not listed.
  const std::string out = run_child(request).out;
  std::vector<std::pair<std::string, bool>> cases;
  // Here `at` is the start of a line and `end` the place of ": test" after the name. For "abc:
  // test (ignored)" at the start of the output, end is 3, the name is "abc", and the 16 characters
  // from there equal ": test (ignored)", so the case is marked. After a plain ": test" those 16
  // characters run on past the line end and do not match. Text after the last ": test" ends the
  // loop.
  for (size_t at = 0, end; (end = out.find(": test", at)) != std::string::npos;
       at = out.find('\n', end) + 1)
    cases.emplace_back(out.substr(at, end - at), out.compare(end, 16, ": test (ignored)") == 0);
  return cases;
}

// These rows pass no arguments, so the cases the listing marks as ignored must show up in the
// report as ignored, and the seven alone decide the outcome. Under check_exits_non_zero, for
// example, five cases must fail with these texts, the two hook_idle cases must report ok, and the
// suite must exit with 101.
const FaultRow kRows[] = {
    {"check_prints_when_empty",
     {{"hook_check_no_messages_returns_empty",
       "hook-check with no messages should produce empty stdout, got: {}"}}},
    {"check_exits_non_zero",
     {{"hook_check_no_messages_returns_empty", "hook-check should always exit 0"},
      {"hook_check_drains_pending_message", "hook-check should always exit 0"},
      {"hook_check_clears_idle_ready", "assertion `out.code == 0` failed"},
      {"session_cache_populated_on_lookup", "  left: 3\n right: 0"},
      {"full_hook_chain_deliver_check_idle", "assertion `check.code == 0` failed"}}},
    {"check_fails_noisily",
     {{"hook_check_no_messages_returns_empty", "  ended: exit code 2 after "},
      {"hook_check_drains_pending_message", "  | spool locked; giving up\n"},
      {"hook_check_clears_idle_ready", "assertion `out.code == 0` failed"},
      {"session_cache_populated_on_lookup", "  left: 2\n right: 0"},
      {"full_hook_chain_deliver_check_idle", "assertion `check.code == 0` failed"}}},
    {"check_keeps_has_messages",
     {{"hook_check_drains_pending_message",
       ".has-messages sentinel should be cleared after hook-check drain"},
      {"full_hook_chain_deliver_check_idle",
       "assertion failed: !path_exists(perch / \".has-messages\")"}}},
    {"check_recreates_idle_ready",
     {{"hook_check_clears_idle_ready",
       ".idle-ready should be cleared by hook-check (agent is busy)"},
      {"full_hook_chain_deliver_check_idle",
       "assertion failed: !path_exists(perch / \".idle-ready\")"}}},
    {"check_deletes_rows_instead_of_marking",
     {{"hook_check_drains_pending_message",
       "spool message should be marked delivered after hook-check"}}},
    {"check_leaves_rows_waiting",
     {{"hook_check_drains_pending_message",
       "spool message should be marked delivered after hook-check"}}},
    {"check_output_without_element",
     {{"hook_check_drains_pending_message",
       "hook-check should wrap messages in quarv_messages XML, got: {\"hookSpecificOutput\""}}},
    {"check_output_without_hook_key",
     {{"hook_check_drains_pending_message",
       "hook-check should output hookSpecificOutput JSON, got: {\"output\""}}},
    {"check_output_without_body",
     {{"hook_check_drains_pending_message",
       "hook-check should include message body in output, got: {\"hookSpecificOutput\""},
      {"full_hook_chain_deliver_check_idle",
       "hook-check should output the delivered message, got: {\"hookSpecificOutput\""}}},
    {"check_writes_no_cache",
     {{"session_cache_populated_on_lookup",
       "session cache should be populated after hook-check lookup"}}},
    {"check_writes_cache_inside_perch",
     {{"session_cache_populated_on_lookup",
       "session cache should be populated after hook-check lookup"}}},
    {"check_cache_without_agent_id",
     {{"session_cache_populated_on_lookup",
       "session cache should map session_id to quarv_id, got: sessions: test-session-cache-006"}}},
    {"check_prints_invalid_utf8_when_empty",
     {{"hook_check_no_messages_returns_empty",
       "hook-check with no messages should produce empty stdout, got: "
       "ok\xEF\xBF\xBD\xEF\xBF\xBD!"}}},
    {"check_killed_by_signal",
     {{"hook_check_no_messages_returns_empty",
       "hook-check should always exit 0\nnote: hook-check was killed by SIGKILL"},
      {"hook_check_drains_pending_message", "note: hook-check was killed by SIGKILL"},
      {"hook_check_clears_idle_ready",
       "  left: -9\n right: 0\nnote: hook-check was killed by SIGKILL"},
      {"session_cache_populated_on_lookup", "note: hook-check was killed by SIGKILL"},
      {"full_hook_chain_deliver_check_idle", "note: hook-check was killed by SIGKILL"}}},
    {"check_floods_both_streams",
     {{"hook_check_no_messages_returns_empty",
       "hook-check with no messages should produce empty stdout, got: xxxxxxxxxxxxxxxx"}}},
    {"check_closes_stdout_early",
     {{"hook_check_drains_pending_message",
       "hook-check should output hookSpecificOutput JSON, got: "},
      {"full_hook_chain_deliver_check_idle",
       "hook-check should output the delivered message, got: "}}},
    {"idle_prints_something",
     {{"hook_idle_leaves_messages_for_poll",
       "hook-idle should produce no stdout (Stop has no hookSpecificOutput), got: \n"}}},
    {"idle_repeats_last_message",
     {{"full_hook_chain_deliver_check_idle",
       "hook-idle should NOT re-output already drained messages"}}},
    {"idle_exits_non_zero",
     {{"hook_idle_sets_idle_ready", "hook-idle should always exit 0"},
      {"hook_idle_leaves_messages_for_poll", "assertion `out.code == 0` failed"},
      {"full_hook_chain_deliver_check_idle", "assertion `idle.code == 0` failed"}}},
    {"idle_sets_no_marker",
     {{"hook_idle_sets_idle_ready", ".idle-ready should be set by hook-idle"},
      {"hook_idle_leaves_messages_for_poll", ".idle-ready should be set after hook-idle completes"},
      {"full_hook_chain_deliver_check_idle", ".idle-ready should be set after hook-idle"}}},
    {"idle_renames_inbox_to_upper_case",
     {{"hook_idle_leaves_messages_for_poll", "inbox message should remain for poll to deliver"}}},
    {"idle_renames_inbox_to_done",
     {{"hook_idle_leaves_messages_for_poll", "inbox message should remain for poll to deliver"}}},
    {"idle_moves_inbox_out",
     {{"hook_idle_leaves_messages_for_poll", "inbox message should remain for poll to deliver"}}},
    {"idle_adds_second_msg",
     {{"hook_idle_leaves_messages_for_poll", "inbox message should remain for poll to deliver"}}},
    {"deliver_fails",
     {{"full_hook_chain_deliver_check_idle",
       "deliver should exit 0, stderr: quarv deliver: spool is full; free some space\n"}}},
    {"deliver_raises_no_marker",
     {{"full_hook_chain_deliver_check_idle", ".has-messages should be set after deliver"}}},
    // Where the tool is free, nothing fails.
    {"check_white_space_when_empty", {}},
    {"check_cache_other_layout", {}},
    {"idle_rewrites_msg_under_new_name", {}},
    {"deliver_trims_final_line_feed", {}},
    {"deliver_elsewhere", {}},
};

// The message of `name`'s failure block: what follows its header, without
// the line feed that ends it.
std::string failure_message(const std::string& report, const std::string& name) {
  // For a repeated run the name has to carry its run number, as in
  // "hook_check_drains_pending_message (run 1)", because the blocks are headed that way.
  std::string block = failure_block(report, name);
  // A case without a failure block gives an empty string. The callers search it for a non-empty
  // text, so a missing block shows up as a failed expectation there and needs no check of its own.
  if (block.empty()) return "";
  // This drops the header line together with its line feed. In a block with no line feed, find
  // gives npos, npos + 1 wraps to 0, and nothing is erased.
  block.erase(0, block.find('\n') + 1);
  // One line feed goes at most, so a message that itself ends in a blank line keeps the rest.
  if (!block.empty() && block.back() == '\n') block.pop_back();
  return block;
}

// The fixture holds no state. It exists so that the three tables, each with its own instantiation,
// share the one test body below.
class FaultTable : public testing::TestWithParam<FaultRow> {};

// Runs the suite once under the row's fault and once more for its list of cases, then holds each
// listed case against the row: ignored, passed, or failed with the expected text. The checks are
// EXPECTs, so one run shows every case that differs and not just the first.
TEST_P(FaultTable, ExactlyTheCatchingCasesFail) {
  const FaultRow& row = GetParam();
  const ChildResult run = run_faulty_suite(row.fault, row.args);
  // Verdicts and failure blocks are read from stdout alone. What the suite wrote to stderr is only
  // added to the message of the exit code check, to help with the diagnosis.
  const std::string& report = run.out;

  // One failing case is enough for 101, so this check cannot tell which case failed or how many
  // did. The loop over the listed cases settles that. In repeated runs it is the one check that
  // covers the runs after the first.
  EXPECT_EQ(run.code, row.failures.empty() ? 0 : 101) << report << run.err;
  std::map<std::string, std::string> expected;
  // Keyed by name so that the loop below can ask for each listed case whether it should fail. A
  // case that is absent from the map is expected to pass.
  for (const auto& e : row.failures) expected[e.case_name] = e.text;
  // The list comes from the suite itself, so contract cases added there are checked in each row
  // without being named in this file, and must pass wherever a row does not expect them to fail.
  const auto listed = listed_cases(row.args);
  // A case listed as ignored gets a real verdict only when this exact argument is present; without
  // it the report has to say "ignored".
  const bool ignored_run =
      std::find(row.args.begin(), row.args.end(), "--include-ignored") != row.args.end();
  // Captures the list by reference and compares whole names, so a case whose name merely begins
  // with another's does not count as that case.
  auto is_listed = [&](const std::string& name) {
    return std::any_of(listed.begin(), listed.end(),
                       [&](const auto& c) { return c.first == name; });
  };
  // The loop further down visits listed cases only, so a case that vanished from the suite would
  // drop out of the comparison without a word. This check makes its absence a failure.
  for (const char* name : kAllCases) EXPECT_TRUE(is_listed(name)) << name << " is not listed";
  // The same guard for the row's own expectations: a misspelled name, or a case that the row's
  // --skip takes out of the listing, would otherwise never be looked up.
  for (const auto& [name, text] : expected)
    EXPECT_TRUE(is_listed(name)) << name << " is not listed";
  // Each listed case takes exactly one of three paths: ignored, expected to pass, or expected to
  // fail. The first two end in continue, so the two checks at the bottom of the loop run only with
  // a valid iterator.
  for (const auto& [name, ignored] : listed) {
    if (ignored && !ignored_run) {
      // The line feed is part of the search, so the word has to end the line.
      EXPECT_NE(report.find("test " + name + " ... ignored\n"), std::string::npos)
          << name << " should be ignored\n"
          << report;
      // An expected text for an ignored case is not compared. A row that expects failures from
      // contract cases therefore has to pass --include-ignored, as kContract does.
      continue;
    }
    auto it = expected.find(name);
    // Repeated runs number each case line; the first run stands for all
    // (the exit status above already covers every run).
    const bool repeated = std::find(row.args.begin(), row.args.end(), "--repeat") != row.args.end();
    // Gives "test hook_idle_sets_idle_ready ... " for a single run and "test
    // hook_idle_sets_idle_ready (run 1) ... " under --repeat. The verdict word is added at each
    // use, and the separator after the name keeps a longer case name from matching.
    const std::string verdict = "test " + name + (repeated ? " (run 1)" : "") + " ... ";
    if (it == expected.end()) {
      // This is the check that makes the table exact. A fault that starts to trip one more case
      // fails here, even though the exit code is 101 in either event.
      EXPECT_NE(report.find(verdict + "ok"), std::string::npos) << name << " should pass\n"
                                                                << report;
      continue;
    }
    EXPECT_NE(report.find(verdict + "FAILED"), std::string::npos) << name << " should fail\n"
                                                                  << report;
    // The text is searched in this case's own message and not in the whole report. Several cases
    // fail with the same words, so a search of the whole report could be satisfied by another
    // case's block.
    EXPECT_NE(failure_message(report, name).find(it->second), std::string::npos)
        << name << " should report: " << it->second << "\n"
        << report;
  }
}

// Turns the parameter into a readable test name, so that a single fault can be picked with a
// filter, as in Faults/FaultTable.ExactlyTheCatchingCasesFail/check_prints_when_empty. Without it
// the rows would be numbered, and inserting one would rename those after it.
auto row_name = [](const auto& info) { return std::string(info.param.fault); };
INSTANTIATE_TEST_SUITE_P(Faults, FaultTable, testing::ValuesIn(kRows), row_name);

// The contract rows: each fault passes the seven and breaks the promises its
// contract cases check; each harmless form passes every case.
const char* const kBadEventLabels[] = {
    "empty_stdin",        "event_not_json",     "event_array",        "event_string",
    "event_empty_object", "numeric_session_id", "unknown_session_id", "path_session_id",
    "invalid_utf8_event", "event_of_16_mib",
};

// One expected failure per bad-event case of `hook` ("check" or "idle"),
// each with `text` followed by how the case names its event.
std::vector<Expected> bad_event_failures(const char* hook, const char* before_label,
                                         const char* after_label) {
  // Holds ten entries at the end, one for each label, so a fault that uses this helper must break
  // all ten bad-event cases of that hook. A fault that breaks some of them has to name those
  // itself, as check_serves_first_agent does with same_text.
  std::vector<Expected> out;
  for (const char* label : kBadEventLabels) {
    // With hook "check" and label "empty_stdin" the case is hook_check_tolerates_empty_stdin, and
    // the text reads "...(empty_stdin)..." when before_label ends in the opening bracket and
    // after_label begins with the closing one. The helper adds no punctuation of its own.
    out.push_back({std::string("hook_") + hook + "_tolerates_" + label,
                   std::string(before_label) + label + after_label});
  }
  return out;
}

// For cases that fail with a common fragment. The names and the text are copied into strings, so
// nothing in the result points back into the argument list.
std::vector<Expected> same_text(std::initializer_list<const char*> cases, const char* text) {
  std::vector<Expected> out;
  for (const char* name : cases) out.push_back({name, text});
  return out;
}

// Puts several failure lists together into one row. Template deduction does not work on a bare
// braced list, which is why the rows spell out std::vector<Expected>{...} for entries written by
// hand.
template <typename... Lists>
std::vector<Expected> joined(Lists... lists) {
  // The fold expression below appends the lists from left to right, so the result keeps the order
  // of the arguments. Keep the lists disjoint: of two entries for the same case, the test keeps
  // the later one.
  std::vector<Expected> out;
  (out.insert(out.end(), lists.begin(), lists.end()), ...);
  return out;
}

// The damage cases, as they are named after hooks_tolerate_.
const char* const kDamageLabels[] = {
    "session_cache_of_random_bytes",        "truncated_session_cache",
    "other_agent_without_info_json",        "other_agent_with_empty_info_json",
    "other_agent_with_info_json_not_json",  "zero_byte_spool",
    "spool_without_messages_table",         "inbox_file_not_utf8",
    "spool_write_locked_for_half_a_second",
};

// One expected failure per damage case whose label is in `labels` (all when
// empty), each "(<label>)" followed by `after_label`.
std::vector<Expected> damage_failures(const char* after_label,
                                      std::initializer_list<const char*> labels = {}) {
  // The result follows the order of kDamageLabels and not that of `labels`. A label that is not in
  // the array adds no entry, so if it is a misspelling of a case that does fail, the row breaks at
  // the check that this case should pass.
  std::vector<Expected> out;
  for (const char* label : kDamageLabels) {
    // The comparison goes through string_view because both sides are const char*. Comparing them
    // directly would compare addresses, and equal literals need not share one.
    if (labels.size() != 0 && std::none_of(labels.begin(), labels.end(), [&](const char* l) {
          return std::string_view(l) == label;
        }))
      continue;
    // For zero_byte_spool this gives the case hooks_tolerate_zero_byte_spool and a text that
    // starts with "(zero_byte_spool". The closing bracket has to come from after_label, and with
    // the label in the text a message about another kind of damage does not match.
    out.push_back({std::string("hooks_tolerate_") + label, std::string("(") + label + after_label});
  }
  return out;
}

// The test searches for this very spelling to decide whether ignored cases must have run. The rows
// below copy the vector during static initialization, which follows the order of definition within
// a file, so it has to stay above them.
const std::vector<std::string> kContract = {"--include-ignored"};
// Whether the concurrency cases see these faults depends on how deliveries,
// plantings and checks interleave (a check that always finds one message loses
// nothing), so their rows leave them out; the "under load" faults prove them.
const std::vector<std::string> kContractWithoutTiming = {
    "--include-ignored", "--skip", "deliver_and_hook_check_hand_over_each_message_once", "--skip",
    "hook_check_hands_over_rows_planted_while_it_runs"};
// It ends with the opening quote of the message text that the case reports next. Stopping there
// lets cases with quite different texts share one fragment.
constexpr const char* kKeepText =
    "deliver should keep the text exactly (only a final line feed may go), and the next "
    "hook-check hand it over so; \"";
// A prefix to be joined with the quoted body. It is a plain character pointer, so it has to be
// wrapped in std::string before anything can be added to it.
constexpr const char* kHostParse =
    "hook-check should hand over the body exactly, as text, in JSON and XML the host can parse";

// The seven cases run in these rows too and are not named in them, so each has to report ok. Where
// a fault breaks many cases alike, the helpers above build the list; where the wording differs,
// the texts are written out. In check_batches_clearing_marker the numbers tell the story: of the
// case's 300 messages 250 are left, so the first call handed over 50. A row with an empty list
// demands that all cases pass, contract cases included.
const FaultRow kContractRows[] = {
    {"check_hands_over_only_first",
     {
         {"hook_check_hands_over_every_waiting_message",
          "hook-check should hand over every waiting message exactly once; \"Second of three "
          "waiting "
          "messages\" appeared 0 times instead of once"},
         {"hook_idle_leaves_waiting_messages_for_hook_check",
          "the hook-check after hook-idle should hand over every waiting message; \"Also waiting "
          "while the agent stops\" appeared 0 times instead of once"},
         {"hook_check_hands_over_hundreds_of_waiting_messages",
          "(and none of 300 delivered earlier); \"waiting message #002 of 300\" 0 times"},
         {"hook_check_hands_over_deliveries_beside_waiting_rows",
          "each exactly once; \"Planted row two, waiting in the spool\" 0 times"},
         {"hook_check_keeps_messages_when_stdout_is_closed",
          "the next hook-check; \"Kept while the host cannot read, two\" appeared 0 times"},
         {"hook_check_keeps_messages_when_stdout_is_broken",
          "the next hook-check; \"Kept while the host cannot read, two\" appeared 0 times"},
         {"hook_check_hands_over_several_deliveries",
          "hook-check should hand over every delivered message exactly once; \"Second delivery: "
          "\"quoted\" & <tagged> text\" appeared 0 times instead of once"},
     },
     kContractWithoutTiming},
    {"check_repeats_last_output",
     {{"hook_check_hands_over_every_waiting_message",
       "hook-check should not hand over delivered messages again, got: {\"hookSpecificOutput\""},
      {"hook_check_hands_over_several_deliveries",
       "hook-check should not hand over delivered messages again, got: {\"hookSpecificOutput\""},
      {"deliver_and_hook_check_hand_over_each_message_once",
       "; handed over more than once: msg-sender-"},
      {"hook_check_hands_over_rows_planted_while_it_runs",
       "; handed over more than once: planted-row-"},
      {"hook_check_hands_over_hundreds_of_waiting_messages",
       "; \"waiting message #001 of 300\" 2 times"},
      {"hook_check_hands_over_deliveries_beside_waiting_rows",
       "; \"Planted row one, waiting in the spool\" 2 times"}},
     kContract},
    {"check_serves_first_agent",
     joined(
         std::vector<Expected>{
             {"hook_check_serves_only_its_own_agent",
              "hook-check should hand over the messages of its session's agent only; \"Only "
              "for the beta agent\" appeared 0 times instead of once; \"Only for the alpha "
              "agent\" does not belong to this agent but was handed over"},
             {"hook_check_follows_a_moved_session",
              "\"Waiting for the agent the session left\" does not belong to this agent but "
              "was handed over"}},
         std::vector<Expected>{
             {"deliver_stores_only_with_the_named_recipient",
              "deliver should store the message with the named recipient: stdout is empty"},
             {"hook_check_clears_only_its_own_markers",
              ".idle-ready should be cleared by hook-check for its own agent"}},
         // The other agent of the damage cases sorts first, where its info.json is whole.
         damage_failures("): hook-check did not clear .idle-ready",
                         {"session_cache_of_random_bytes", "truncated_session_cache",
                          "zero_byte_spool", "spool_without_messages_table", "inbox_file_not_utf8",
                          "spool_write_locked_for_half_a_second"}),
         // With no usable session it serves the first agent it finds.
         same_text(
             {"hook_check_tolerates_event_empty_object", "hook_check_tolerates_numeric_session_id",
              "hook_check_tolerates_unknown_session_id", "hook_check_tolerates_path_session_id"},
             "print nothing on an event it cannot use")),
     kContract},
    {"check_trusts_stale_cache",
     {{"hook_check_follows_a_moved_session",
       "hook-check should serve the agent whose info.json records the session now, not a stale "
       "session cache entry; \"Waiting for the agent the session moved to\" appeared 0 times"}},
     kContract},
    {"deliver_keeps_only_latest",
     {{"hook_check_hands_over_several_deliveries",
       "\"First delivery, plain text\" appeared 0 times instead of once"},
      {"hook_check_hands_over_deliveries_beside_waiting_rows",
       "each exactly once; \"Planted row one, waiting in the spool\" 0 times"}},
     kContractWithoutTiming},
    {"deliver_loses_one_under_load",
     {{"deliver_and_hook_check_hand_over_each_message_once", "; handed over more than once: none"}},
     kContract},
    {"deliver_repeats_one_under_load",
     {{"deliver_and_hook_check_hand_over_each_message_once",
       "lost: none; handed over more than once: msg-sender-"}},
     kContract},
    {"check_writes_raw_json",
     joined(same_text({"hook_check_hands_over_every_waiting_message",
                       "hook_check_serves_only_its_own_agent", "hook_check_follows_a_moved_session",
                       "hook_check_hands_over_several_deliveries",
                       "hook_idle_leaves_waiting_messages_for_hook_check",
                       "hook_check_accepts_a_full_host_event"},
                      ": stdout is not exactly one JSON value ("),
            same_text({"hook_check_keeps_body_with_quotes_and_backslash",
                       "hook_check_keeps_body_with_markup_characters",
                       "hook_check_keeps_body_with_cdata_end",
                       "hook_check_keeps_body_that_closes_the_element",
                       "hook_check_keeps_body_that_forges_a_message",
                       "hook_check_keeps_body_with_crlf_and_tab",
                       "hook_check_keeps_body_with_non_ascii_text",
                       "hook_check_keeps_body_of_one_mebibyte"},
                      "host can parse: stdout is not exactly one JSON value ("),
            same_text({"deliver_and_hook_check_hand_over_each_message_once",
                       "hook_check_hands_over_rows_planted_while_it_runs"},
                      "hook-check output under concurrent delivery: stdout is not exactly one "
                      "JSON value ("),
            same_text({"hook_check_hands_over_hundreds_of_waiting_messages",
                       "hook_check_hands_over_deliveries_beside_waiting_rows",
                       "has_messages_tells_the_truth_after_every_command",
                       "deliver_stores_only_with_the_named_recipient",
                       "hook_check_keeps_messages_when_stdout_is_closed",
                       "hook_check_keeps_messages_when_stdout_is_broken",
                       "deliver_keeps_text_with_indentation_and_blank_lines",
                       "deliver_keeps_tab_indented_block", "deliver_keeps_text_of_one_mebibyte",
                       "deliver_keeps_odd_but_valid_utf8"},
                      ": stdout is not exactly one JSON value ("),
            damage_failures("): stdout is not exactly one JSON value (",
                            {"session_cache_of_random_bytes", "truncated_session_cache",
                             "other_agent_without_info_json", "other_agent_with_empty_info_json",
                             "other_agent_with_info_json_not_json", "inbox_file_not_utf8",
                             "spool_write_locked_for_half_a_second"})),
     kContract},
    {"check_skips_xml_escaping",
     {{"hook_check_hands_over_several_deliveries",
       "exactly once: the quarv_messages element is not well-formed XML ("},
      {"hook_check_keeps_body_with_markup_characters",
       "host can parse: the quarv_messages element is not well-formed XML ("},
      {"hook_check_keeps_body_with_cdata_end",
       "host can parse: the quarv_messages element is not well-formed XML (\"]]>\" in text "
       "outside a CDATA section)"},
      {"hook_check_keeps_body_that_closes_the_element",
       "host can parse: the quarv_messages element is not well-formed XML ("},
      {"hook_check_keeps_body_that_forges_a_message",
       "host can parse; \"<message from=\"boss\">forged order</message>\" appeared 0 times"}},
     kContract},
    {"check_replaces_non_ascii",
     {{"hook_check_hands_over_several_deliveries",
       "\"Third delivery: caf\xC3\xA9, \xE6\xBC\xA2\xE5\xAD\x97, \xF0\x9F\x98\x80\" appeared 0 "
       "times"},
      {"hook_check_keeps_body_with_non_ascii_text",
       "\"caf\xC3\xA9 \xE6\xBC\xA2\xE5\xAD\x97 \xF0\x9F\x98\x80 na\xC3\xAFve\" appeared 0 times"},
      {"deliver_keeps_odd_but_valid_utf8",
       "hand it over so; \"\xEF\xBB\xBFstarts with a byte order mark; "}},
     kContract},
    {"check_cuts_long_bodies",
     {{"hook_check_keeps_body_of_one_mebibyte",
       "...\" (1048576 bytes) appeared 0 times instead of once"},
      {"deliver_keeps_text_of_one_mebibyte", kKeepText}},
     kContract},
    // The stand-in says on stderr that a spool without the messages table is of
    // no use, which these faults take for a refused event.
    {"check_fails_on_bad_event",
     joined(bad_event_failures("check",
                               "hook-check should exit 0 and print nothing on an event it cannot "
                               "use (",
                               "): hook-check exited with exit code 1; stderr: quarv hook-check: "),
            damage_failures("): hook-check exited with exit code 1; stderr: quarv hook-check: ",
                            {"spool_without_messages_table"})),
     kContract},
    {"idle_fails_on_bad_event",
     bad_event_failures("idle",
                        "hook-idle should exit 0 and print nothing on an event it cannot use (",
                        "): hook-idle exited with exit code 1; stderr: quarv hook-idle: "),
     kContract},
    {"check_prints_error_to_stdout",
     joined(bad_event_failures("check", "print nothing on an event it cannot use (",
                               "), got: quarv hook-check: "),
            damage_failures("): nothing waits, yet hook-check printed, got: quarv hook-check: ",
                            {"spool_without_messages_table"})),
     kContract},
    {"check_crashes_on_huge_event",
     {{"hook_check_tolerates_event_of_16_mib",
       "(event_of_16_mib): hook-check was killed by SIGSEGV"}},
     kContract},
    {"check_rejects_unknown_members",
     {{"hook_check_accepts_a_full_host_event",
       "hook-check should hand over waiting messages for an event with members it does not use: "
       "stdout is empty: nothing was handed over"}},
     kContract},
    {"idle_rejects_unknown_members",
     {{"hook_idle_accepts_a_full_host_event",
       ".idle-ready should be set by hook-idle for an event with members it does not use"}},
     kContract},
    {"idle_swallows_waiting",
     joined(
         std::vector<Expected>{
             {"hook_idle_leaves_waiting_messages_for_hook_check",
              "hook-idle should leave waiting messages waiting (not mark them delivered), got 0 "
              "of 2 still waiting"},
             {"has_messages_tells_the_truth_after_every_command",
              "hook-check after hook-idle should hand over the waiting message: stdout is "
              "empty"}},
         damage_failures("): hook-check handed nothing over, and the message is no longer "
                         "waiting: it is lost",
                         {"session_cache_of_random_bytes", "truncated_session_cache",
                          "other_agent_without_info_json", "other_agent_with_empty_info_json",
                          "other_agent_with_info_json_not_json", "inbox_file_not_utf8",
                          "spool_write_locked_for_half_a_second"})),
     kContract},
    {"idle_prints_waiting",
     joined(std::vector<Expected>{{"hook_idle_leaves_waiting_messages_for_hook_check",
                                   "hook-idle should print nothing, not the waiting messages, got: "
                                   "{\"hookSpecificOutput\""}},
            damage_failures("): hook-idle printed: {\"hookSpecificOutput\"",
                            {"session_cache_of_random_bytes", "truncated_session_cache",
                             "other_agent_without_info_json", "other_agent_with_empty_info_json",
                             "other_agent_with_info_json_not_json", "inbox_file_not_utf8",
                             "spool_write_locked_for_half_a_second"})),
     kContract},
    // Second round: texts deliver keeps.
    {"deliver_reads_once", {{"deliver_keeps_text_of_one_mebibyte", kKeepText}}, kContract},
    {"deliver_reads_one_line",
     same_text({"deliver_keeps_text_with_indentation_and_blank_lines",
                "deliver_keeps_tab_indented_block", "deliver_keeps_text_of_one_mebibyte"},
               kKeepText),
     kContract},
    {"deliver_trims_text",
     same_text({"deliver_keeps_text_with_indentation_and_blank_lines",
                "deliver_keeps_tab_indented_block", "deliver_keeps_text_of_one_mebibyte"},
               kKeepText),
     kContract},
    {"check_trims_bodies",
     same_text({"deliver_keeps_text_with_indentation_and_blank_lines",
                "deliver_keeps_tab_indented_block", "deliver_keeps_text_of_one_mebibyte"},
               kKeepText),
     kContract},
    {"check_writes_line_ends_as_line_feeds",
     {{"hook_check_keeps_body_with_crlf_and_tab",
       std::string(kHostParse) +
           "; \"first line\\r\nsecond\tline\\r\nthird line\" appeared 0 times instead of once"}},
     kContract},
    // Every waiting message, and markers that tell the truth.
    {"check_batches_clearing_marker",
     {{"hook_check_hands_over_hundreds_of_waiting_messages",
       ".has-messages should stay raised while messages wait: hook-check call 1 handed over some "
       "and left 250 waiting in the spool, but cleared the marker"}},
     kContract},
    {"idle_clears_has_messages",
     {{"has_messages_tells_the_truth_after_every_command",
       ".has-messages should stay raised after hook-idle while a message waits"}},
     kContract},
    {"deliver_raises_marker_once",
     {{"has_messages_tells_the_truth_after_every_command",
       ".has-messages should be raised again by every deliver, also after a hook-check cleared "
       "it"}},
     kContract},
    {"check_drops_planted_when_deliveries_wait",
     {{"hook_check_hands_over_deliveries_beside_waiting_rows",
       "each exactly once; \"Planted row one, waiting in the spool\" 0 times; \"Planted row two, "
       "waiting in the spool\" 0 times"}},
     kContract},
    // Several agents in one home.
    {"idle_serves_first_agent",
     joined(std::vector<Expected>{{"hook_idle_marks_only_its_own_agent_idle",
                                   "hook-idle should mark its session's agent idle (.idle-ready), "
                                   "not another"}},
            // The other agent of the damage cases sorts first, where its info.json is whole.
            damage_failures("): hook-idle did not create .idle-ready",
                            {"session_cache_of_random_bytes", "truncated_session_cache",
                             "zero_byte_spool", "spool_without_messages_table",
                             "inbox_file_not_utf8", "spool_write_locked_for_half_a_second"})),
     kContract},
    {"deliver_to_first_agent",
     {{"deliver_stores_only_with_the_named_recipient",
       "deliver should raise the named recipient's .has-messages"}},
     kContract},
    {"check_clears_every_idle_ready",
     {{"hook_check_clears_only_its_own_markers",
       "hook-check should clear only its own agent's .idle-ready, but another idle agent's is "
       "gone"}},
     kContract},
    // Damaged state.
    // The hook-idle before it has already rewritten a damaged session cache,
    // so hook-check meets none; idle_fails_on_damaged_state proves those rows.
    {"check_fails_on_damaged_state",
     damage_failures(
         "): hook-check exited with exit code 1; stderr: quarv hook-check: ",
         {"other_agent_without_info_json", "other_agent_with_empty_info_json",
          "other_agent_with_info_json_not_json", "zero_byte_spool", "spool_without_messages_table",
          "inbox_file_not_utf8", "spool_write_locked_for_half_a_second"}),
     kContractWithoutTiming},
    {"idle_fails_on_damaged_state",
     damage_failures("): hook-idle exited with exit code 1; stderr: quarv hook-idle: ",
                     {"session_cache_of_random_bytes", "truncated_session_cache",
                      "other_agent_without_info_json", "other_agent_with_empty_info_json",
                      "other_agent_with_info_json_not_json", "zero_byte_spool",
                      "spool_without_messages_table", "inbox_file_not_utf8"}),
     kContract},
    // A host that cannot read, and concurrency beyond deliver.
    {"check_marks_before_writing",
     {{"hook_check_keeps_messages_when_stdout_is_closed",
       "hook-check whose stdout is closed should leave every message it could not hand over "
       "waiting, got 0 of 3 still waiting"},
      {"hook_check_keeps_messages_when_stdout_is_broken",
       "hook-check whose stdout is a pipe nobody reads should leave every message it could not "
       "hand over waiting, got 0 of 3 still waiting"}},
     kContract},
    {"check_loses_one_long_row_under_load",
     {{"deliver_and_hook_check_hand_over_each_message_once", "exactly as sent; lost: msg-sender-"},
      {"hook_check_hands_over_rows_planted_while_it_runs", "exactly as sent; lost: planted-row-"}},
     kContract},
    // Forms the host reads just as well.
    {"output_with_xml_decorations", {}, kContract},
    {"output_with_crlf_json", {}, kContract},
    {"output_with_html_safe_escapes", {}, kContract},
    {"check_hands_over_in_batches", {}, kContract},
    {"hooks_stop_reading_after_1_mib", {}, kContract},
    {"slow_reader", {}, kContract},
    {"output_in_small_pieces", {}, kContract},
    {"leaves_detached_process", {}, kContract},
    {"markers_with_content", {}, kContract},
    {"deliver_prints_confirmation", {}, kContract},
    {"output_with_entities", {}, kContract},
    {"output_with_numeric_references", {}, kContract},
    {"output_with_cdata", {}, kContract},
    {"output_flat_and_reversed", {}, kContract},
    {"output_with_text_around_element", {}, kContract},
    {"output_in_another_member_indented", {}, kContract},
    {"output_with_unicode_escapes", {}, kContract},
    {"check_white_space_when_empty", {}, kContract},
    {"lots_of_stderr", {}, kContract},
};
// The prefix has to differ from those of the other two instantiations, because all three use the
// same fixture, and GoogleTest tells their tests apart by it.
INSTANTIATE_TEST_SUITE_P(ContractFaults, FaultTable, testing::ValuesIn(kContractRows), row_name);

// Tools that never finish: each case waits out the 60 s bound, so these rows
// run every case on its own thread and are labelled long.
const FaultRow kLongRows[] = {
    {"idle_hangs",
     {{"hook_idle_sets_idle_ready", "hook-idle did not exit within 60 s"},
      {"hook_idle_leaves_messages_for_poll", "hook-idle did not exit within 60 s"},
      {"full_hook_chain_deliver_check_idle", "hook-idle did not exit within 60 s"}},
     {"--test-threads", "8"}},
    {"check_leaves_background_process",
     {{"hook_check_no_messages_returns_empty",
       "hook-check exited, but its stdout or stderr stayed "
       "open for 60 s (a background process it started "
       "still holds them)"},
      {"hook_check_drains_pending_message", "hook-check exited, but its stdout or stderr"},
      {"hook_check_clears_idle_ready", "hook-check exited, but its stdout or stderr"},
      {"session_cache_populated_on_lookup", "hook-check exited, but its stdout or stderr"},
      {"full_hook_chain_deliver_check_idle", "hook-check exited, but its stdout or stderr"}},
     {"--test-threads", "8"}},
    // A tool that waits before reading gets end of file at once: no sibling
    // case's child holds its stdin open.
    {"slow_reader", {}, {"--test-threads", "8", "--repeat", "50"}},
};
// One after another, the three cases of idle_hangs would take 3 x 60 = 180 s and the five of
// check_leaves_background_process 300 s. Eight threads are more than the seven cases that run, so
// the waits overlap and such a row takes little more than 60 s. In the slow_reader row the
// verdicts are read from run 1, and the exit code of 0 speaks for all 50 runs.
INSTANTIATE_TEST_SUITE_P(LongFaults, FaultTable, testing::ValuesIn(kLongRows), row_name);

// A tool that exits without reading: the event write may land in the pipe
// before it exits or fail with EPIPE after; either way the suite lives on,
// every case gets a verdict, and the failures are one line each.
TEST(MisbehavingTool, ExitingWithoutReadingFailsOnlyItsOwnCases) {
  // Which of the two outcomes a run meets depends on timing, so five rounds give both a chance to
  // occur.
  const ChildResult run = run_faulty_suite("check_exits_without_reading", {"--repeat", "5"});
  EXPECT_EQ(run.code, 101) << run.out;
  // The summary line shows that the suite got to its end. If the failed write had killed it by
  // SIGPIPE, the report would break off before this line.
  EXPECT_NE(run.out.find("test result: FAILED. "), std::string::npos) << run.out;
  for (const char* name : {"hook_idle_sets_idle_ready", "hook_idle_leaves_messages_for_poll"})
    EXPECT_EQ(run.out.find("test " + std::string(name) + " ... FAILED"), std::string::npos);
  // Repeated runs are numbered; every run of this case fails.
  const std::string drain = failure_message(run.out, "hook_check_drains_pending_message (run 1)");
  // The message has to begin with one of the two texts. If the event was written before the tool
  // exited, the case goes on and finds no hook output; if the tool was gone first, the write
  // itself is reported.
  EXPECT_TRUE(drain.find("hook-check should output hookSpecificOutput JSON") == 0 ||
              drain.find("hook-check: writing its stdin: EPIPE: Broken pipe") == 0)
      << drain;
  // The message is one line; the tool command it ran follows it.
  const size_t commands = drain.find("\n\ncommand 1 of 1: ");
  // An ASSERT, because the position is used as a length in the next line. With npos, substr would
  // return the whole message and the line feed check would complain about the wrong thing.
  ASSERT_NE(commands, std::string::npos) << drain;
  // Everything before the blank line that introduces the command counts as the message, and it
  // must not contain a line feed.
  EXPECT_EQ(drain.substr(0, commands).find('\n'), std::string::npos) << drain;
}

// QUARV_BIN that cannot be started: every case fails with the spawn text and
// the system's reason, and says which setting to fix.
TEST(MisbehavingTool, MissingOrUnexecutableToolFailsEveryCaseWithTheSpawnError) {
  // Two builds of the suite, each paired with the start of the error its tool setting has to
  // produce: one for a path that does not exist, the other for a file that may not be executed.
  const std::pair<const char*, const char*> suites[] = {
      {HOOK_CHAIN_MISSING_TOOL, "ENOENT: No such file or directory"},
      {HOOK_CHAIN_UNEXECUTABLE_TOOL, "EACCES: Permission denied"},
  };
  // Both suites go through the same checks, so the two errors may differ in the reason they give
  // and in nothing else that is tested here.
  for (const auto& [suite, reason] : suites) {
    // Started directly and not through run_faulty_suite, since a tool that never starts has no
    // fault to choose.
    ChildRequest request;
    request.program = suite;
    // NO_COLOR is the common convention for switching coloured output off. The checks below look
    // for plain text, which escape sequences in the middle would break up.
    request.env_overrides = {{"NO_COLOR", "1"}};
    ChildResult run = run_child(request);
    EXPECT_EQ(run.code, 101);
    // The seven are the cases that run without arguments. Contract cases stay ignored and do not
    // enter this count, so it changes only together with kAllCases.
    EXPECT_NE(run.out.find("0 passed; 7 failed"), std::string::npos) << run.out;
    const std::string check = failure_message(run.out, "hook_check_clears_idle_ready");
    // Calling rfind with position 0 can match only at the very start, so this is a prefix test. An
    // empty message, as a missing failure block gives, yields npos and fails it.
    EXPECT_EQ(check.rfind(std::string("failed to spawn hook-check: ") + reason, 0), 0u) << check;
    EXPECT_NE(check.find("check QUARV_BIN"), std::string::npos) << check;
    // The same for a case that starts with hook-idle: the text has to name the hook that could not
    // be started.
    const std::string idle = failure_message(run.out, "hook_idle_sets_idle_ready");
    EXPECT_EQ(idle.rfind(std::string("failed to spawn hook-idle: ") + reason, 0), 0u) << idle;
    // The chain case fails at its deliver step, ahead of both hooks, and deliver words its error
    // differently: "deliver failed: " where the hooks say "failed to spawn". The reason that
    // follows is the same.
    const std::string chain = failure_message(run.out, "full_hook_chain_deliver_check_idle");
    EXPECT_EQ(chain.rfind(std::string("deliver failed: ") + reason, 0), 0u) << chain;
  }
}

}  // namespace
}  // namespace hook_chain
