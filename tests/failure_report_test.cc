// The failure report's command sections: what is cut and how, what is
// escaped, and the report as a user sees it from hook_chain built against a
// tool that fails noisily, with --show-output, --keep-sandboxes and JUnit.
#include "runner/failure_report.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>
#include <vector>

#include "driver/child_process.h"
#include "test_support.h"

namespace hook_chain {
namespace {

namespace fs = std::filesystem;

std::string lines(int first, int last, size_t width = 0) {
  std::string out;
  for (int i = first; i <= last; ++i) {
    std::string line = "line " + std::to_string(i);
    if (line.size() < width) line += std::string(width - line.size(), '.');
    out += line + "\n";
  }
  return out;
}

// Fills in only the texts of a record. `code` and `exited` keep their defaults, so a test whose
// outcome depends on them goes through ended() or sets them itself.
CommandRecord command(std::vector<std::string> args, std::string ending, std::string out,
                      std::string err) {
  CommandRecord record;
  record.program = "/opt/quarv";
  record.args = std::move(args);
  record.ending = std::move(ending);
  record.out = std::move(out);
  record.err = std::move(err);
  return record;
}

// Reports a case of one hook-check. stderr comes first here, the other way round from command(),
// because most rows vary only that stream; `message` stands for the failure text already printed
// above the command sections.
std::string report_of(const std::string& err, const std::string& out = "",
                      const std::string& message = "") {
  CaseRecord record;
  record.commands.push_back(command({"hook-check"}, "exit code 1", out, err));
  return command_report(record, message);
}

// Two limits hold at once, and whichever is reached first decides the cut. The end of stderr is
// what stays, and the heading counts what was dropped before it.
TEST(CommandReport, StderrKeepsItsLastFortyLinesAndAtMostEightKibibytes) {
  struct Row {
    const char* what;
    std::string err;
    std::string note;         // the stderr heading
    std::string first_shown;  // the first line shown, "  | ..."
    std::string last_shown;
  };
  const std::string long_line(20'000, 'y');
  const Row rows[] = {
      {"short", lines(1, 3), "  stderr:\n", "  | line 1\n", "  | line 3\n"},
      {"no final line feed", "a\nb", "  stderr:\n", "  | a\n", "  | b\n"},
      {"100 lines", lines(1, 100),
       "  stderr (" + std::to_string(lines(1, 60).size()) + " bytes left out above: 60 lines):\n",
       "  | line 61\n", "  | line 100\n"},
      // 20 lines of 1000 bytes: eight fit in 8 KiB.
      {"long lines", lines(1, 20, 999), "  stderr (12000 bytes left out above: 12 lines):\n",
       "  | line 13.", "  | " + lines(20, 20, 999)},
      {"one huge line", "start" + long_line + "end\n",
       "  stderr (11817 bytes left out above: 0 lines and the start of this one):\n", "  | yyy",
       "yyyend\n"},
  };
  for (const auto& row : rows) {
    const std::string report = report_of(row.err);
    const size_t heading = report.find(row.note);
    ASSERT_NE(heading, std::string::npos) << row.what << "\n" << report;
    const size_t body = heading + row.note.size();
    EXPECT_EQ(report.compare(body, row.first_shown.size(), row.first_shown), 0) << row.what << "\n"
                                                                                << report;
    // report_of() was given no stdout, so this fixed line follows the stderr excerpt directly and
    // marks its end.
    const size_t stdout_at = report.find("  stdout: empty\n");
    ASSERT_NE(stdout_at, std::string::npos) << row.what;
    const std::string shown = report.substr(body, stdout_at - body);
    EXPECT_GE(shown.size(), row.last_shown.size());
    EXPECT_EQ(shown.substr(shown.size() - row.last_shown.size()), row.last_shown) << row.what;
    // The limits apply to the tool's own bytes, not to the report's. Each shown line carries a
    // four-byte "  | " in front and has lost its line feed to getline, so size - 4 + 1 gives back
    // what it stood for.
    size_t shown_lines = 0, shown_bytes = 0;
    std::istringstream in(shown);
    for (std::string line; std::getline(in, line); ++shown_lines) shown_bytes += line.size() - 3;
    EXPECT_LE(shown_lines, kStderrLines) << row.what;
    EXPECT_LE(shown_bytes, kStderrBytes) << row.what;
  }
}

// An empty stream still gets its line, so a reader can tell that nothing was printed. Output that
// the failure message already quotes is only referred to; any other message leaves the output to
// be shown in its section.
TEST(CommandReport, StdoutIsShownOnceAndCutAtFourKibibytes) {
  EXPECT_NE(report_of("", "").find("  stderr: empty\n  stdout: empty\n"), std::string::npos);
  EXPECT_NE(report_of("", "{}\n", "should be empty, got: {}\n").find("  stdout: as shown above\n"),
            std::string::npos);
  EXPECT_NE(report_of("", "{}\n", "something else").find("  stdout:\n  | {}\n"), std::string::npos);
  // 4095 ASCII bytes, then a three-byte character across the 4 KiB line: the
  // cut moves back to the character's start instead of splitting it.
  const std::string big = std::string(4095, 'x') + "\xE2\x82\xAC" + std::string(2000, 'z');
  // The input is 4095 + 3 + 2000 = 6098 bytes. A cut at 4096 would keep one byte of the three-byte
  // character, so 4095 are shown and 3 + 2000 = 2003 are counted as left out.
  const std::string report = report_of("", big);
  EXPECT_NE(report.find("  stdout (first 4095 bytes; 2003 bytes more left out below):\n  | xxx"),
            std::string::npos)
      << report.substr(0, 300);
  // The z's stand only after the cut, so a single one in the report means the tail got through.
  // This works as long as the report's fixed wording and the command line contain no z.
  EXPECT_EQ(report.find('z'), std::string::npos);
  // U+FFFD would appear here if the character had been split and its first byte then replaced as
  // invalid.
  EXPECT_EQ(report.find("\xEF\xBF\xBD"), std::string::npos);
}

TEST(CommandReport, NothingATerminalWouldObeyGetsThrough) {
  struct Row {
    std::string raw;
    std::string shown;
  };
  const Row rows[] = {
      {"\x1b[31mred\x1b[0m", "\\x1B[31mred\\x1B[0m"},
      {"\x1b]0;title\x07", "\\x1B]0;title\\x07"},
      {"a\rb\bc\x7f", "a\\x0Db\\x08c\\x7F"},
      {"\xC2\x9B"
       "2J",
       "\\u{9B}2J"},  // C1 control sequence introducer
      {"bad \xFF\xC0\xAF end", "bad \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"tab\tand é", "tab\tand é"},
  };
  // Each row is checked twice: through terminal_safe() itself, and through a report with the text
  // on both streams, so that neither section can skip the escaping.
  for (const auto& row : rows) {
    EXPECT_EQ(terminal_safe(row.raw), row.shown);
    const std::string report = report_of(row.raw + "\n", row.raw + "\n");
    EXPECT_NE(report.find("  | " + row.shown + "\n  stdout:\n  | " + row.shown + "\n"),
              std::string::npos)
        << report;
  }
  // Arguments too, quoted the way a shell would take them back.
  CaseRecord record;
  // Only the arguments that need quotes get them: `deliver` stays bare, the space puts 'a b' in
  // quotes, and the ESC byte is quoted and also escaped for display.
  record.commands.push_back(command({"deliver", "a b", "x\x1b"}, "exit code 0", {}, {}));
  EXPECT_NE(command_report(record, "").find("command 1 of 1: /opt/quarv deliver 'a b' 'x\\x1B'\n"),
            std::string::npos)
      << command_report(record, "");
}

// A command that ran to its end with `code`, or (`exited` false) one that
// never started or was killed.
CommandRecord ended(int number, int code, bool exited = true) {
  // The number goes into the argument as run-N, so a brief line can be matched to the command it
  // belongs to. With `exited` false the ending reads "failed to start" whatever `code` is.
  CommandRecord record =
      command({"run-" + std::to_string(number)},
              exited ? "exit code " + std::to_string(code) : "failed to start", {}, {});
  record.code = code;
  record.exited = exited;
  return record;
}

// The numbers of the commands shown in full, in the order shown.
std::vector<int> blocks_shown(const std::string& report) {
  // Both "\ncommand " and "  ended: " are 9 characters long, which is where the two 9s below come
  // from. stoi reads the number and stops at the space before "of", so "command 150 of 300" gives
  // 150.
  std::vector<int> shown;
  // A block goes on with what the command was given; a brief line with its ending.
  for (size_t at = report.find("\ncommand "); at != std::string::npos;
       at = report.find("\ncommand ", at + 1))
    if (report.compare(report.find('\n', at + 1) + 1, 9, "  ended: ") != 0)
      shown.push_back(std::stoi(report.substr(at + 9)));
  return shown;
}

// Twelve commands are shown in full. Those that failed take the first places in the order they
// ran, the latest that exited 0 fill the rest, and failures beyond twelve get a brief entry
// instead of vanishing. The heading appears only when there is something to explain: commands
// reordered or left out.
TEST(CommandReport, CommandsThatFailedComeFirstAndTheHeadingSaysHowManyRan) {
  struct Row {
    const char* what;
    std::vector<int> failing;  // 1-based numbers of the commands that did not exit 0
    bool exited;               // whether those ran to an end of their own
    int total;
    std::string heading;  // empty: no heading
    std::vector<int> in_full;
    std::vector<int> in_brief;
  };
  std::vector<int> last_twelve;
  for (int i = 289; i <= 300; ++i) last_twelve.push_back(i);
  // Commands 20, 40 and so on up to 280 fail. The first twelve end at 240, which leaves 260 and
  // 280 for the brief list.
  std::vector<int> fourteen, first_twelve;
  for (int i = 1; i <= 14; ++i) fourteen.push_back(i * 20);
  for (int i = 0; i < 12; ++i) first_twelve.push_back(fourteen[i]);
  // In the row with one failure among 300, the failure takes one place and 290 to 300 the other
  // eleven, so 299 - 11 = 288 are left out. With fourteen failures no place remains, and all 286
  // that exited 0 are left out.
  const Row rows[] = {
      {"all exited 0", {}, true, 3, "", {1, 2, 3}, {}},
      {"one alone fails", {1}, true, 1, "", {1}, {}},
      {"the middle one exits 2",
       {2},
       true,
       3,
       "\n3 tool commands ran; 1 did not exit 0, shown first\n",
       {2, 1, 3},
       {}},
      {"one never started",
       {3},
       false,
       3,
       "\n3 tool commands ran; 1 did not exit 0, shown first\n",
       {3, 1, 2},
       {}},
      {"many, all exited 0",
       {},
       true,
       300,
       "\n300 tool commands ran; 288 that exited 0 left out (the last 12 are shown)\n",
       last_twelve,
       {}},
      {"many, one failed",
       {150},
       true,
       300,
       "\n300 tool commands ran; 1 did not exit 0, shown first; 288 that exited 0 left out "
       "(the last 11 are shown)\n",
       {150, 290, 291, 292, 293, 294, 295, 296, 297, 298, 299, 300},
       {}},
      {"more failed than fit",
       fourteen,
       true,
       300,
       "\n300 tool commands ran; 14 did not exit 0, shown first; 286 that exited 0 left out\n",
       first_twelve,
       {260, 280}},
  };
  for (const auto& row : rows) {
    CaseRecord record;
    for (int i = 1; i <= row.total; ++i) {
      const bool fails = std::find(row.failing.begin(), row.failing.end(), i) != row.failing.end();
      // A command that never ran to its end gets code 0 here on purpose: it must count as failed
      // because of `exited` alone.
      record.commands.push_back(fails ? ended(i, row.exited ? 2 : 0, row.exited) : ended(i, 0));
    }
    const std::string report = command_report(record, "");
    // Rows without a heading look for " ran" anywhere in the report; the run-N arguments do not
    // match it. The other rows require the heading at the very start.
    if (row.heading.empty())
      EXPECT_EQ(report.find(" ran"), std::string::npos) << row.what << "\n" << report;
    else
      EXPECT_EQ(report.rfind(row.heading, 0), 0u) << row.what << "\n" << report;
    EXPECT_EQ(blocks_shown(report), row.in_full) << row.what << "\n" << report;
    for (int brief : row.in_brief) {
      // A brief entry is two lines, the command and its ending, with none of the environment or
      // output sections between or after them that a full block has.
      const std::string line = "command " + std::to_string(brief) + " of " +
                               std::to_string(row.total) + ": /opt/quarv run-" +
                               std::to_string(brief) + "\n  ended: exit code 2\n";
      EXPECT_NE(report.find(line), std::string::npos) << row.what << ": " << brief << "\n"
                                                      << report;
    }
  }
}

// hook_chain built against fault_quarv, run as a user runs it.
class FaultySuite : public testing::Test {
 protected:
  // The suite gets a temporary folder of its own, so a test can list exactly what a run left
  // behind. Files a test itself asks for, such as the JUnit report, go beside `t` and not into it.
  // A second run in one test reuses the same folder.
  ChildResult run(const char* fault, std::vector<std::string> args) {
    fs::create_directories(tmp_ / "t");
    return run_faulty_suite(fault, std::move(args), {{"TMPDIR", (tmp_ / "t").string()}});
  }

  // Must stay declared before `tmp_`, which refers into it: members are initialised in the order
  // of their declaration.
  const PrivateTempDir private_tmp_{"hook_chain_report_test"};
  const fs::path& tmp_ = private_tmp_.path();
};

TEST_F(FaultySuite, FailureReportShowsTheCommandItsEndingAndWhatItPrinted) {
  const fs::path junit = tmp_ / "report.xml";
  // `this->` is needed, as the new variable `run` already hides the method of that name in its own
  // initialiser.
  ChildResult run = this->run("check_fails_noisily", {"--junit", junit.string()});
  EXPECT_EQ(run.code, 101) << run.out;
  const std::string b = failure_block(run.out, "hook_check_no_messages_returns_empty");
  // With a single command there is no heading about how many ran: the message, a blank line and
  // then the command's block follow each other directly.
  const std::string expected_start =
      "---- hook_check_no_messages_returns_empty ----\n"
      "hook-check should always exit 0\n\n"
      "command 1 of 1: " HOOK_CHAIN_FAULT_TOOL
      " hook-check\n"
      "  environment: HOME=";
  EXPECT_EQ(b.substr(0, expected_start.size()), expected_start) << b;
  // What the tool was given: the entries added to the suite's environment, its stdin.
  for (const char* given : {" QET_HOME=", " QUARV_SESSION_ID=", " USERPROFILE=",
                            "\n  stdin:\n  | {\"session_id\":\"", "\n  ended: exit code 2 after "})
    EXPECT_NE(b.find(given), std::string::npos) << given << "\n" << b;
  // 62 lines: 60 of log, then one split by a carriage return before its line feed.
  std::string left_out;
  for (int i = 1; i <= 22; ++i) left_out += "quarv log line " + std::to_string(i) + "\n";
  EXPECT_NE(b.find("  stderr (" + std::to_string(left_out.size()) +
                   " bytes left out above: 22 lines):\n  | quarv log line 23\n"),
            std::string::npos)
      << b;
  // The carriage return is escaped like any other control byte and does not start a new line, so
  // the text before it cannot be overwritten on a terminal.
  EXPECT_NE(b.find("  | quarv log line 60\n  | quarv: \\x1B]0;retitled\\x07\\x1B[31mred"
                   "\xEF\xBF\xBD\\x0D\n  | spool locked; giving up\n"),
            std::string::npos)
      << b;
  EXPECT_NE(b.find("  stdout:\n  | partial output\n"), std::string::npos) << b;
  // NO_COLOR is set and every escape the tool printed is escaped.
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(run.out.find('\x07'), std::string::npos);
  // Passing cases print no command sections.
  EXPECT_EQ(run.out.find("successes:"), std::string::npos);
  EXPECT_EQ(run.out.find("---- hook_idle_sets_idle_ready ----"), std::string::npos);
  // The chain case stopped at its second command, the hook-check that failed:
  // that comes first, then the deliver before it.
  const std::string chain = failure_block(run.out, "full_hook_chain_deliver_check_idle");
  // The numbers keep the order in which the commands ran, while the positions show the failed one
  // first: command 2 of 2 stands above command 1 of 2.
  const size_t heading = chain.find("\n2 tool commands ran; 1 did not exit 0, shown first\n");
  const size_t deliver = chain.find("command 1 of 2: " HOOK_CHAIN_FAULT_TOOL " deliver ");
  const size_t check = chain.find("command 2 of 2: " HOOK_CHAIN_FAULT_TOOL " hook-check\n");
  EXPECT_TRUE(heading != std::string::npos && deliver != std::string::npos &&
              check != std::string::npos && heading < check && check < deliver)
      << chain;

  // In JUnit the failure's message holds only the assertion's text, and the command sections go to
  // system-err. A name the query does not find gives an empty node, whose texts are empty, so the
  // checks fail without a crash.
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(junit.c_str())) << junit;
  const auto testcase =
      doc.select_node("//testcase[@name='hook_check_no_messages_returns_empty']").node();
  EXPECT_STREQ(testcase.child("failure").attribute("message").value(),
               "hook-check should always exit 0");
  const std::string err = testcase.child("system-err").text().get();
  EXPECT_NE(err.find("ended: exit code 2 after "), std::string::npos) << err;
  EXPECT_NE(err.find("spool locked; giving up"), std::string::npos) << err;
  // A case that passed has no system-err element, just as it has no block in the printed report.
  EXPECT_FALSE(doc.select_node("//testcase[@name='hook_idle_sets_idle_ready']/system-err"));
}

TEST_F(FaultySuite, ShowOutputReportsPassingCasesToo) {
  ChildResult run = this->run("", {"--show-output", "hook_idle_sets", "hook_check_no"});
  EXPECT_EQ(run.code, 0) << run.out;
  // The first "successes:" heading opens the blocks of the passing cases. The searches below start
  // from it, so that text printed earlier cannot satisfy them.
  const size_t successes = run.out.find("\nsuccesses:\n");
  ASSERT_NE(successes, std::string::npos) << run.out;
  for (const char* command : {"hook-idle", "hook-check"})
    EXPECT_NE(run.out.find(std::string(command) + "\n  environment: ", successes),
              std::string::npos)
        << run.out;
  EXPECT_NE(run.out.find("\n  ended: exit code 0 after ", successes), std::string::npos) << run.out;
  // The names of the passing cases are listed under a heading of the same wording, indented by
  // four spaces.
  EXPECT_NE(run.out.find("\nsuccesses:\n    hook_"), std::string::npos) << run.out;
}

// The run without the flag has to come first: both runs share one temporary folder, and the second
// leaves homes in it that would spoil the check for emptiness.
TEST_F(FaultySuite, KeepSandboxesKeepsExactlyTheFailedCasesHomes) {
  ChildResult run = this->run("idle_exits_non_zero", {});
  EXPECT_EQ(run.code, 101);
  EXPECT_TRUE(fs::is_empty(tmp_ / "t"));
  EXPECT_EQ(run.out.find("sandbox kept"), std::string::npos);

  run = this->run("idle_exits_non_zero", {"--keep-sandboxes"});
  EXPECT_EQ(run.code, 101);
  std::vector<fs::path> named;
  // These are the cases that fail when hook-idle exits non-zero; each one's block must name a home
  // of its own.
  for (const char* name : {"hook_idle_sets_idle_ready", "hook_idle_leaves_messages_for_poll",
                           "full_hook_chain_deliver_check_idle"}) {
    const std::string b = failure_block(run.out, name);
    const size_t at = b.find("\nsandbox kept: ");
    ASSERT_NE(at, std::string::npos) << b;
    const size_t start = at + std::string("\nsandbox kept: ").size();
    named.emplace_back(b.substr(start, b.find('\n', start) - start));
    // The home as the tool left it: the host's files and the agent's marker.
    EXPECT_TRUE(fs::exists(named.back() / ".claude" / "settings.json")) << named.back();
    EXPECT_TRUE(fs::exists(named.back() / ".qet" / "quarvery")) << named.back();
  }
  // Both lists are sorted because a directory is read in no fixed order. Comparing them whole also
  // catches a home kept for a case that passed, or anything else left in the folder.
  std::vector<fs::path> present;
  for (const auto& e : fs::directory_iterator(tmp_ / "t")) present.push_back(e.path());
  std::sort(named.begin(), named.end());
  std::sort(present.begin(), present.end());
  EXPECT_EQ(present, named);
}

TEST_F(FaultySuite, ReplayLineRunAsPrintedReproducesTheFailure) {
  struct Row {
    const char* fault;
    const char* case_name;
    int code;  // what the replayed command exits with
  };
  // The codes are the tool's own, as the replay line runs the tool and not the suite, which exits
  // 101 for both rows.
  const Row rows[] = {
      {"check_exits_non_zero", "hook_check_no_messages_returns_empty", 3},
      {"idle_exits_non_zero", "hook_idle_sets_idle_ready", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    ChildResult run = this->run(row.fault, {"--keep-sandboxes", "--exact", row.case_name});
    EXPECT_EQ(run.code, 101) << run.out;
    const std::string b = failure_block(run.out, row.case_name);
    const size_t at = b.find("\nreplay: ");
    ASSERT_NE(at, std::string::npos) << b;
    const size_t start = at + std::string("\nreplay: ").size();
    const std::string line = b.substr(start, b.find('\n', start) - start);
    // It runs against the kept home, not the removed original.
    const size_t kept = b.find("sandbox kept: ");
    ASSERT_NE(kept, std::string::npos) << b;
    // 14 is the length of "sandbox kept: "; the path runs from there to the end of the line.
    const std::string home = b.substr(kept + 14, b.find('\n', kept) - kept - 14);
    // The space at the end of the text searched for makes sure the path stops there and is not
    // merely the start of a longer one.
    EXPECT_NE(line.find("HOME=" + home + " "), std::string::npos) << line;
    EXPECT_NE(line.find("QET_HOME=" + home + "/.qet "), std::string::npos) << line;

    ChildRequest replay;
    replay.program = "/bin/sh";
    replay.args = {"-c", line};
    // The fault is chosen through the environment, so the replay has to be given the same one for
    // the tool to misbehave again.
    replay.env_overrides = {{"HOOK_CHAIN_FAULT", row.fault}};
    const ChildResult again = run_child(replay);
    EXPECT_EQ(again.code, row.code) << line << "\n" << again.err;
    fs::remove_all(home);
  }
  // Without a kept home there is nothing to replay against: the report says how to keep it.
  ChildResult plain = this->run("check_exits_non_zero", {"--exact", rows[0].case_name});
  EXPECT_NE(failure_block(plain.out, rows[0].case_name)
                .find("\nrerun with --keep-sandboxes to keep this home and get a replay line\n"),
            std::string::npos)
      << plain.out;
}

// The word is used as printf's format itself, so a percent sign, a backslash or a leading dash
// must not keep its special meaning. A NUL cannot be part of an argument at all and has to be
// spelled as an escape. The loop adds each of the 256 byte values once.
TEST(ReplayLine, PrintfWordGivesBackEveryByte) {
  std::string bytes = "-{\"a\":\"it's 100% \\ \"quoted\"\"}\n\t\r é\xFF\x01";
  for (int c = 0; c < 256; ++c) bytes += static_cast<char>(c);
  ChildRequest request;
  request.program = "/bin/sh";
  request.args = {"-c", "printf " + printf_word(bytes)};
  const ChildResult result = run_child(request);
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_EQ(result.out, bytes);
}

// A command the host started in a folder of its own, without a variable,
// with SIGPIPE ignored: its block says so, and its replay line, run as
// printed, starts it the same way.
TEST(ReplayLine, StartsTheCommandAsItWasStarted) {
  PrivateTempDir home("hook_chain-started");
  CaseRecord record;
  // The script reports how it was started: its folder, "unset" if USERPROFILE is missing, and all
  // of stdin on the first line, then its mask of ignored signals. Since grep comes last, exit code
  // 0 also means the mask was found.
  CommandRecord c =
      command({"-c", "echo \"$(pwd) ${USERPROFILE-unset} $(cat)\"; grep SigIgn /proc/$$/status"},
              "exit code 0", "", "");
  c.program = "/bin/sh";
  c.home = home.path();
  c.input = "the event";
  c.env = {{"HOME", home.path().string()}};
  c.env_removed = {"USERPROFILE"};
  c.working_directory = home.path();
  c.stdin_pieces = 3;
  c.stdin_pause = std::chrono::milliseconds(20);
  c.sigpipe_ignored = true;
  record.commands.push_back(c);
  // Both members name the same folder, so the replayed command is expected to print that very
  // path.
  record.kept_sandboxes.push_back({home.path(), home.path()});
  EXPECT_NE(command_report(record, "")
                .find("  started: in " + home.path().string() +
                      "; without USERPROFILE; stdin in 3 pieces 20 ms "
                      "apart; SIGPIPE ignored\n"),
            std::string::npos)
      << command_report(record, "");

  std::string line = replay_note(record);
  ASSERT_EQ(line.rfind("replay: ", 0), 0u) << line;
  ChildRequest request;
  request.program = "/bin/sh";
  // Drops the 8 characters of "replay: " and leaves the shell command.
  request.args = {"-c", line.substr(8)};
  // The outer shell does have USERPROFILE, so "unset" in the output shows that the line itself
  // removes the variable.
  request.env_overrides = {{"USERPROFILE", "/somewhere/else"}};
  const ChildResult replayed = run_child(request);
  EXPECT_EQ(replayed.code, 0) << replayed.err;
  EXPECT_EQ(replayed.out.substr(0, replayed.out.find('\n')),
            home.path().string() + " unset the event")
      << line;
  // Linux gives the mask in hexadecimal, with signal n at bit n - 1. The 7 skips "SigIgn:", and
  // stoull passes over the white space after it.
  const size_t mask = replayed.out.find("SigIgn:");
  ASSERT_NE(mask, std::string::npos) << replayed.out;
  // SIGPIPE, signal 13: bit 12.
  EXPECT_TRUE(std::stoull(replayed.out.substr(mask + 7), nullptr, 16) & (1ull << 12)) << line;
}

TEST_F(FaultySuite, ToolTimeoutBoundsAHangingTool) {
  // With a bound of 1 s the hang ends quickly. It is reported twice: as the case's failure message
  // and as the ending of the command's block, which adds that the whole process group was killed.
  ChildResult run =
      this->run("idle_hangs", {"--tool-timeout", "1", "--exact", "hook_idle_sets_idle_ready"});
  EXPECT_EQ(run.code, 101) << run.out;
  const std::string b = failure_block(run.out, "hook_idle_sets_idle_ready");
  EXPECT_NE(b.find("hook-idle did not exit within 1 s"), std::string::npos) << b;
  EXPECT_NE(b.find("  ended: did not exit within 1 s; its process group was killed after "),
            std::string::npos)
      << b;
}

// The concurrency case runs its delivers on threads of its own: each one
// that failed is in the report, ahead of the hook-checks that ran beside them.
TEST_F(FaultySuite, CommandsOnACasesOwnThreadsThatFailedAreShownFirst) {
  ChildResult run =
      this->run("deliver_fails",
                {"--ignored", "--exact", "deliver_and_hook_check_hand_over_each_message_once"});
  EXPECT_EQ(run.code, 101) << run.out;
  const std::string b =
      failure_block(run.out, "deliver_and_hook_check_hand_over_each_message_once");
  // 4 senders of 25 each, every deliver failing, and at least the two last checks.
  const size_t heading = b.find(" tool commands ran; 100 did not exit 0, shown first; ");
  ASSERT_NE(heading, std::string::npos) << b;
  const size_t first = b.find("\ncommand ", heading);
  ASSERT_NE(first, std::string::npos) << b;
  // Cuts out the first block alone, up to the next command, so the checks below cannot be met by a
  // later one. Which sender it belongs to depends on the threads, so only the recipient is asked
  // for.
  const std::string block = b.substr(first, b.find("\ncommand ", first + 1) - first);
  EXPECT_NE(block.find(": " HOOK_CHAIN_FAULT_TOOL " deliver concurrent-agent "), std::string::npos)
      << block;
  EXPECT_NE(block.find("\n  ended: exit code 1 after "), std::string::npos) << block;
  EXPECT_NE(block.find("\n  | quarv deliver: spool is full; free some space\n"), std::string::npos)
      << block;
  // Twelve of the 100 failures are shown in full, which leaves 88 for the brief list.
  EXPECT_NE(b.find("\n88 more that did not exit 0, in brief:\n"), std::string::npos) << b;
  // No hook-check failed, so none is among the blocks before the brief list.
  EXPECT_EQ(b.substr(0, b.find(" in brief:")).find(" hook-check\n"), std::string::npos) << b;
}

}  // namespace
}  // namespace hook_chain
