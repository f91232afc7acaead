// The replay script writes each event with a shell command of its own; the
// tool must get the bytes the suite sent, however many megabytes.
#include "explore/replay_script.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "cases/spool_db.h"
#include "driver/child_process.h"
#include "explore/home_state.h"
#include "sandbox/sandbox.h"
#include "test_support.h"

namespace hook_chain::explore {
namespace {

// Runs generated shell commands and whole replay scripts under a real /bin/sh and compares what
// they leave behind with what the suite meant. Most tests build a day by hand and pass it to
// replay(), which runs the script to its end and finds the home it names; the test then reads that
// home's spool or a small tool's log. The home outlives the script, so removing it is left to the
// test. The shrunk-day test runs nothing and compares only paths and text.
TEST(ShellWriting, WritesEachEventExactlyFromALineOfScript) {
  std::string every_byte;
  // The counter is an int because a char could never reach 256 to end the loop.
  for (int c = 0; c < 256; ++c) every_byte += static_cast<char>(c);
  const struct {
    const char* name;
    std::string bytes;
  } kCases[] = {
      {"an event with extra members", hook_event("/home", "s-1", false, JsonForm::kExtraMembers)},
      {"2 MiB of a tool's output, indented",
       hook_event("/home", "s-1", false, JsonForm::kIndented, 2 << 20)},
      {"16 MiB of padding", bad_event(BadEvent::kHuge, "unknown-1", 0)},
      {"every byte, quotes and printf's own", every_byte + "'%s\\n" + std::string(300, 'p')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string command = shell_writing(c.bytes);
    // The command must stay short whatever the event's size: one that spelled out the 16 MiB case
    // would fail here.
    EXPECT_LT(command.size(), 4096u);
    ChildRequest run;
    run.program = "/bin/sh";
    run.args = {"-c", command};
    const ChildResult written = run_child(run);
    EXPECT_EQ(written.code, 0) << written.err;
    ASSERT_EQ(written.out.size(), c.bytes.size());
    // A plain comparison, so a mismatch doesn't print megabytes.
    EXPECT_TRUE(written.out == c.bytes) << "the bytes differ";
  }
}

// A day's replay script, run to its end: what it printed, and the home it
// made (empty when it named none).
struct Replayed {
  ChildResult run;
  std::filesystem::path home;
};

// The day needs at least one step: the last step's index is size() - 1, which would wrap on an
// empty day.
Replayed replay(const Day& day, const std::string& tool) {
  const std::filesystem::path script = write_replay_script(day, day.steps.size() - 1, 1, tool);
  ChildRequest request;
  request.program = "/bin/sh";
  request.args = {script.string()};
  Replayed replayed{run_child(request), {}};
  std::filesystem::remove(script);
  const std::string& out = replayed.run.out;
  // The marker is 6 characters long. For "home: /tmp/h\n" at 0 the newline is at 12, so 12 - 0 - 6
  // = 6 characters are taken. With no newline the count is huge and substr stops at the end of the
  // output.
  if (const size_t at = out.find("home: "); at != std::string::npos)
    replayed.home = out.substr(at + 6, out.find('\n', at) - at - 6);
  return replayed;
}

// Rows of any length reach the spool byte for byte: one of megabytes would
// pass the limit of a command's argument.
TEST(ReplayScript, PlantsRowsOfAnyLengthExactly) {
  Step agents;
  agents.kind = StepKind::kRegister;
  agents.agents = {{"agent-1", "s-1"}};
  Step rows;
  rows.kind = StepKind::kPlantRows;
  rows.agent = 0;
  rows.sender = "sender 'x' \\";
  // 300 << 10 is 307,200 bytes, past the 131,072 Linux usually allows in one argument. The tail
  // mixes a newline, a quote, a backslash, a printf format, a control byte and UTF-8.
  rows.texts = {"[[m1]]", "[[m2]]" + std::string(300 << 10, 'y') + "\n'\\%s\x01\xc3\xa9"};
  rows.ids = {1, 2};
  Day day;
  day.steps = {agents, rows};
  // /bin/true does nothing and exits 0, so the rows found later can only come from the script
  // itself.
  const Replayed replayed = replay(day, "/bin/true");
  const std::filesystem::path& home = replayed.home;
  ASSERT_FALSE(home.empty()) << replayed.run.out << replayed.run.err;
  const std::filesystem::path perch = home / ".qet" / "quarvery" / "agent-1";
  EXPECT_EQ(replayed.run.code, 0) << replayed.run.err;
  EXPECT_TRUE(std::filesystem::exists(perch / ".has-messages"));

  std::vector<std::pair<std::string, std::string>> found;
  // A database error becomes a test failure here, so the home is still removed below. The block
  // also closes the statement and the database before that.
  try {
    SpoolDatabase spool(perch / "spool.db");
    SpoolStatement select =
        spool.prepare("SELECT from_id, body FROM messages WHERE delivered = 0 ORDER BY id");
    while (select.step()) found.emplace_back(select.column_text(0), select.column_text(1));
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  std::filesystem::remove_all(home);
  ASSERT_EQ(found.size(), 2u) << replayed.run.err;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(found[i].first, rows.sender);
    EXPECT_TRUE(found[i].second == rows.texts[i]) << "row " << i << " differs";
  }
}

// The script named when a fault is found shows the shrunk day later: the
// same path, its text replaced whole, nothing left beside it.
TEST(ReplayScript, TheShrunkDayTakesTheFoundDaysPlace) {
  PrivateTempDir folder("hook_chain-replay");
  // With TMPDIR pointing at a fresh folder, the count of files at the end sees only what writing
  // the scripts left.
  ScopedEnv tmpdir("TMPDIR", folder.path().string());
  Step agents;
  agents.kind = StepKind::kRegister;
  agents.agents = {{"agent-1", "s-1"}, {"agent-2", "s-2"}};
  Step check;
  check.kind = StepKind::kHookCheck;
  check.agent = 1;
  Day found;
  found.steps = {agents, check, check, check};
  const std::filesystem::path script = write_replay_script(found, 3, 5, "/bin/true");
  Day shrunk;
  // The found day holds its own copies, so these edits don't reach it. With agent-2 gone, the
  // check has to move from index 1 to 0.
  agents.agents.pop_back();
  check.agent = 0;
  shrunk.steps = {agents, check};
  EXPECT_EQ(write_replay_script(shrunk, 1, 5, "/bin/true", script), script);
  std::ifstream in(script);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(text, replay_script(shrunk, 1, 5, "/bin/true"));
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path()))
    ++files;
  EXPECT_EQ(files, 1u);
}

// The script starts the tool as the day's host did: its QET_HOME, its
// variables, its folder, SIGPIPE, stdin in pieces; and plants rows as the
// day's writer left them.
TEST(ReplayScript, StartsTheToolAsTheDaysHostDid) {
  PrivateTempDir folder("hook_chain-replay");
  const std::filesystem::path log = folder.path() / "log";
  const std::filesystem::path tool = folder.path() / "tool";
  // ${NAME-unset} prints "unset" only for a variable that is absent, not for an empty one. $(cat)
  // reads stdin to its end, joining the pieces, and drops trailing newlines.
  write_file(
      tool,
      "#!/bin/sh\n{ echo \"args: $*\"; echo \"cwd: $(pwd)\"; echo \"QET_HOME: $QET_HOME\"\n"
      "echo \"USERPROFILE: ${USERPROFILE-unset}\"; echo \"session: ${QUARV_SESSION_ID-unset}\"\n"
      "echo \"LC_ALL: ${LC_ALL-unset}\"; grep SigIgn /proc/$$/status; echo \"stdin: $(cat)\"\n"
      "} >> '" +
          log.string() + "'\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  Step agents;
  agents.kind = StepKind::kRegister;
  agents.agents = {{"agent-1", "s-1"}};
  Step rows;
  rows.kind = StepKind::kPlantRows;
  rows.agent = 0;
  rows.sender = "writer";
  rows.texts = {"[[m1]]", "[[m2]]"};
  rows.ids = {1, 2};
  // Row ids are chosen apart from the ids above, which stay 1 and 2.
  rows.row_ids = RowIds::kPast2To32;
  rows.row_time = RowTime::kNowMilliseconds;
  rows.wal = true;
  Step check;
  check.kind = StepKind::kHookCheck;
  check.agent = 0;
  check.event_name = EventName::kUserPromptSubmit;
  Day day;
  day.steps = {agents, rows, check};
  // The values are positional, so their order must follow the host's fields. kAbsent shows in the
  // log as "session: unset", kC as "LC_ALL: C" and kProject as the projects/app folder.
  day.host = {QetHome::kSpacesAndAccents, SessionEnv::kAbsent,      Locale::kC,
              /*own_home_only=*/true,     /*stdin_in_pieces=*/true, WorkingDir::kProject,
              /*sigpipe_ignored=*/true};
  const Replayed replayed = replay(day, tool.string());
  ASSERT_FALSE(replayed.home.empty()) << replayed.run.out << replayed.run.err;
  const std::string home = replayed.home.string();
  EXPECT_EQ(replayed.run.code, 0) << replayed.run.err;

  const std::string seen = read_file(log);
  const std::string qet = home + "/" + qet_folder(day);
  // Each expected line ends in a newline, so a longer value that merely starts the same doesn't
  // match.
  for (const std::string& line :
       std::vector<std::string>{"args: hook-check\n", "cwd: " + home + "/projects/app\n",
                                "QET_HOME: " + qet + "\n", std::string("USERPROFILE: unset\n"),
                                std::string("session: unset\n"), std::string("LC_ALL: C\n"),
                                "stdin: " +
                                    hook_event("HOME_DIR", "s-1", false, JsonForm::kCompact, 0,
                                               EventName::kUserPromptSubmit) +
                                    "\n"})
    EXPECT_NE(seen.find(line), std::string::npos) << line << "in:\n" << seen;
  // SIGPIPE, signal 13, ignored: bit 12 of the mask.
  const size_t mask = seen.find("SigIgn:");
  // Must stop here when the label is absent: npos + 7 would wrap to 6 and parse unrelated text.
  ASSERT_NE(mask, std::string::npos) << seen;
  EXPECT_TRUE(std::stoull(seen.substr(mask + 7), nullptr, 16) & (1ull << 12)) << seen;

  SpoolDatabase spool(std::filesystem::path(qet) / "quarvery" / "agent-1" / "spool.db");
  // WAL mode is stored in the database file, so this new connection reports what the script set.
  SpoolStatement journal = spool.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(journal.step());
  EXPECT_EQ(journal.column_text(0), "wal");
  SpoolStatement row = spool.prepare("SELECT MIN(id), MIN(created_at) FROM messages");
  ASSERT_TRUE(row.step());
  // 2^32 - 1, the largest value that 32 unsigned bits hold.
  EXPECT_EQ(row.column_int64(0), 4294967295);
  // 2^40 is about 1.1 trillion: present-day milliseconds exceed it, while a time in seconds, near
  // 1.7 billion, would fail.
  EXPECT_GT(row.column_int64(1), int64_t{1} << 40);  // milliseconds since 1970
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace hook_chain::explore
