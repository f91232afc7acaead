// contrary_quarv proves that the suite raises no false alarm only if it
// makes each of its choices, and makes it soundly. Each choice is shown in a
// home of its own to do what the stand-in does not, and hook_chain's seven
// and contract cases pass against each choice alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cases/contract_support.h"
#include "choices.h"
#include "driver/child_process.h"
#include "driver/hook_driver.h"
#include "sandbox/sandbox.h"

namespace hook_chain {
namespace {

namespace fs = std::filesystem;

// A sandbox home in which contrary_quarv runs with the choices given.
class Home {
 public:
  explicit Home(std::string choices) : choices_(std::move(choices)) {}

  const fs::path& path() const { return home_.path(); }
  fs::path quarvery() const { return path() / ".qet" / "quarvery"; }
  fs::path agent(const std::string& id, const std::string& session) {
    return setup_agent(path(), id, session);
  }

  ChildResult run(std::vector<std::string> args, std::string input,
                  const std::string& session = "") {
    ChildRequest request;
    request.program = CONTRARY_QUARV;
    request.args = std::move(args);
    request.stdin_data = std::move(input);
    request.env_overrides = {{"HOME", path().string()},
                             {"QET_HOME", (path() / ".qet").string()},
                             {"HOOK_CHAIN_CHOICES", choices_}};
    // insert leaves existing keys alone, so also_set can add a variable but cannot replace HOME,
    // QET_HOME or the choices set just above.
    request.env_overrides.insert(extra_env_.begin(), extra_env_.end());
    // Assigned last, so a session given here wins over one set through also_set. deliver passes
    // none, and then nothing is overridden.
    if (!session.empty()) request.env_overrides["QUARV_SESSION_ID"] = session;
    // A ChildError is not caught here: a run that breaks down ends the test as a failure and is
    // not mistaken for a choice that did not show.
    return run_child(request);
  }
  // Set for every command from now on.
  void also_set(const std::string& name, const std::string& value) { extra_env_[name] = value; }
  // The event and the environment name the same session, so it makes no difference which the tool
  // reads first. A scenario that needs them to differ calls run directly.
  ChildResult check(const std::string& session) {
    return run({"hook-check"}, hook_check_event(session), session);
  }
  ChildResult idle(const std::string& session) {
    return run({"hook-idle"}, hook_idle_event(session), session);
  }
  ChildResult deliver(const std::string& to, const std::string& text) {
    return run({"deliver", to, "test-sender"}, text);
  }

 private:
  std::string choices_;
  std::map<std::string, std::string> extra_env_;
  // Made anew for each Home, so a scenario run under the choice and again under the baseline
  // shares no agents, spool or markers between the two runs.
  SandboxHome home_ = setup_home();
};

// Counts by extension, so a README or a directory kept in the inbox does not add to it. A missing
// inbox throws instead of counting as zero.
size_t msg_files(const fs::path& inbox) {
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator(inbox))
    if (entry.path().extension() == ".msg") ++count;
  return count;
}

// A missing file reads the same as an empty one, so a scenario looking for text answers false when
// the file was never made.
std::string contents(const fs::path& file) {
  return path_exists(file) ? read_file(file) : "";
}

// The pid of a process that has ended and been reaped.
pid_t ended_process() {
  const pid_t pid = ::fork();
  // _exit leaves at once, without running the exit handlers or flushing the output buffers the
  // child copied from the test process.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// Each scenario runs in a fresh home and says whether the choice showed.
using Scenario = std::function<bool(Home&)>;

struct Effect {
  std::string baseline;  // choices under which it must not show ("": the stand-in)
  bool compared = true;  // false: the baseline is not run (a duration)
  // Called once in each home. It must return true under the choice and false under the baseline,
  // so a scenario reports through its result and asserts nothing itself.
  Scenario shows;
};

// Keyed by the names choice_names() gives. A choice added there without an entry here fails its
// ChoiceShows test at the lookup.
const std::map<std::string, Effect>& effects() {
  static const std::map<std::string, Effect> table = {
      {"deliver_to_inbox",
       {"", true,
        [](Home& h) {
          const fs::path perch = h.agent("inbox-agent", "s-inbox");
          return h.deliver("inbox-agent", "kept in the inbox").code == 0 &&
                 msg_files(perch / "inbox") == 1;
        }}},
      {"check_claims_inbox",
       {"", true,
        [](Home& h) {
          const fs::path perch = h.agent("claim-agent", "s-claim");
          // Named and laid out as deliver_to_inbox writes its files: the first line names the
          // sender, "poller", and everything after the newline is the text.
          write_file(perch / "inbox" / "1700000000000000000-1.msg",
                     "__REPLY_TO__:poller\ntaken by hook-check");
          const ChildResult out = h.check("s-claim");
          // Both halves are needed: an emptied inbox alone would also fit a message that was lost,
          // and the text alone would fit a file left to be handed over twice.
          return out.out.find("taken by hook-check") != std::string::npos &&
                 msg_files(perch / "inbox") == 0;
        }}},
      {"agents_live_while_pid_lives",
       {"", true,
        [](Home& h) {
          const fs::path perch = h.agent("ended-agent", "s-ended");
          // Replaces the info.json from the setup but keeps the session, so the lookup still finds
          // this agent and only the ended pid can make the tool turn it away.
          write_file(perch / "info.json", R"({"quarv_id":"ended-agent","pid":)" +
                                              std::to_string(ended_process()) +
                                              R"(,"session_id":"s-ended"})");
          plant_waiting(perch, {{"sender", "for an agent that has ended"}});
          const ChildResult out = h.check("s-ended");
          // The waiting row must still be there after a hook-check that exits 0 and says nothing.
          // The same ended agent makes deliver exit 1, because a sender has to learn that nothing
          // was stored.
          return out.code == 0 && out.out.empty() && waiting_rows(perch) == 1 &&
                 h.deliver("ended-agent", "refused").code == 1;
        }}},
      {"spool_in_wal_mode",
       {"", true,
        [](Home& h) {
          const fs::path perch = h.agent("wal-agent", "s-wal");
          h.deliver("wal-agent", "in a spool kept in WAL mode");
          // The file format bytes of the database header: 2 and 2 in WAL mode.
          const std::string header = contents(perch / "spool.db").substr(0, 20);
          // The size is checked first because the two bytes sit at offsets 18 and 19, the last of
          // the 20 taken; a missing spool gives an empty string and stops there.
          return header.size() == 20 && header[18] == 2 && header[19] == 2;
        }}},
      {"files_beside_its_own",
       {"", true,
        [](Home& h) {
          const fs::path perch = h.agent("beside-agent", "s-beside");
          h.deliver("beside-agent", "copied to .sent");
          // The order matters: is_empty throws when .sent does not exist, so it comes last, and a
          // home without these files answers false at the first one missing.
          return path_exists(h.quarvery() / "README.txt") && path_exists(h.quarvery() / ".lock") &&
                 path_exists(perch / ".lock") && path_exists(perch / "inbox" / "README") &&
                 fs::is_directory(perch / "inbox" / "claimed.d") &&
                 !fs::is_empty(h.quarvery() / ".sent");
        }}},
      {"session_cache_in_lines",
       {"", true,
        [](Home& h) {
          h.agent("lines-agent", "s-lines");
          h.check("s-lines");
          h.agent("quoted-agent", "\"quoted\" s\t2");
          h.idle("\"quoted\" s\t2");
          // The session holding quotes and a tab is written as a JSON string, since its bare tab
          // would read as the separator before the agent; s-lines stays bare. The quoted line
          // comes first although it was used second, because '"' sorts before 's'.
          return contents(h.quarvery() / ".session-cache") ==
                 "\"\\\"quoted\\\" s\\t2\"\tquoted-agent\ns-lines\tlines-agent\n";
        }}},
      {"batches_by_count_and_bytes",
       {"", true,
        [](Home& h) {
          const fs::path perch = h.agent("batch-agent", "s-batch");
          std::vector<PlantedMessage> rows;
          for (int i = 0; i < 10; ++i) rows.push_back({"sender", "short row " + std::to_string(i)});
          plant_waiting(perch, rows);
          std::vector<size_t> batches;
          auto check = [&] {
            // Each planted text contains "row " once, so the occurrences in the output are the
            // number of messages handed over. The marker is looked at right after the call, before
            // the next hook-check changes it.
            batches.push_back(occurrences(h.check("s-batch").out, "row "));
            return path_exists(perch / ".has-messages");
          };
          // Ten short rows wait: the first call hands over 7 and leaves 3, so the marker is raised
          // again; the second hands over those 3 and leaves none, so it stays down.
          const bool raised_after_first = check();
          const bool raised_after_second = check();
          // 30 KiB each: two fit in 64 KiB, a third does not.
          plant_waiting(perch, std::vector<PlantedMessage>(
                                   4, {"sender", std::string(30 << 10, 'x') + "row "}));
          // Here the bytes set the limit: two texts of 30720 bytes make about 61440, under 65536,
          // while a third would pass 92000. Two go out, two wait, and the marker is up.
          const bool raised_after_third = check();
          return batches == std::vector<size_t>{7, 3, 2} && raised_after_first &&
                 !raised_after_second && raised_after_third;
        }}},
      {"session_from_environment_first",
       {"", true,
        [](Home& h) {
          // Both agents have a message waiting, so a tool that picks the other session hands over
          // the wrong text instead of staying silent, and the result tells the two apart.
          plant_waiting(h.agent("env-agent", "s-env"),
                        {{"sender", "for the agent of the environment"}});
          plant_waiting(h.agent("event-agent", "s-event"),
                        {{"sender", "for the agent of the event"}});
          const ChildResult out = h.run({"hook-check"}, hook_check_event("s-event"), "s-env");
          return out.out.find("for the agent of the environment") != std::string::npos &&
                 out.out.find("for the agent of the event") == std::string::npos;
        }}},
      {"slow_commands",
       {"", false,
        [](Home& h) {
          h.agent("slow-agent", "s-slow");
          const auto start = std::chrono::steady_clock::now();
          h.idle("s-slow");
          return std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(60);
        }}},
      {"chatter_on_stderr",
       {"", true,
        [](Home& h) {
          const ChildResult refused = h.deliver("nobody", "to no agent");
          // main calls chatter three times around a run: at the start, once the agent has been
          // looked up, and at the end with the exit code. The exit code must still be the
          // refusal's 1.
          return refused.code == 1 && refused.err.find("\x1b[") != std::string::npos &&
                 occurrences(refused.err, "\n") >= 3;
        }}},
      {"markers_with_content",
       {"", true,
        [](Home& h) {
          const fs::path perch = h.agent("marker-agent", "s-marker");
          h.deliver("marker-agent", "raises .has-messages");
          h.idle("s-marker");
          return !contents(perch / ".has-messages").empty() &&
                 !contents(perch / ".idle-ready").empty();
        }}},
      // The stand-in keeps an existing .idle-ready too: what the choice
      // keeps it from is the text markers_with_content writes.
      {"idle_keeps_existing_idle_ready",
       {"markers_with_content", true,
        [](Home& h) {
          const fs::path perch = h.agent("idle-agent", "s-idle");
          write_file(perch / ".idle-ready", "idle since the morning\n");
          const struct timespec morning[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
          ::utimensat(AT_FDCWD, (perch / ".idle-ready").c_str(), morning, 0);
          h.idle("s-idle");
          struct stat after;
          // Under the baseline the text is already replaced, so the first comparison fails. The
          // time is compared too, because writing the same text back would otherwise pass while
          // the marker looked new.
          return contents(perch / ".idle-ready") == "idle since the morning\n" &&
                 ::stat((perch / ".idle-ready").c_str(), &after) == 0 &&
                 after.st_mtim.tv_sec == 1'000'000'000;
        }}},
      {"keeps_for_unregistered",
       {"", true,
        [](Home& h) {
          // Sent before the agent exists. Without the choice deliver refuses an unknown recipient,
          // so kept is false and the hook-check is not run.
          const bool kept = h.deliver("late-agent", "sent before it started").code == 0;
          h.agent("late-agent", "s-late");
          return kept && h.check("s-late").out.find("sent before it started") != std::string::npos;
        }}},
      // The row it handed over stays delivered until the next hook-check,
      // which drops it and keeps the one it hands over itself.
      // Under the C locale the hand-over is ASCII, é as its escape.
      {"ascii_json_under_c_locale",
       {"", true,
        [](Home& h) {
          const fs::path perch = h.agent("ascii-agent", "s-ascii");
          plant_waiting(perch, {{"sender", "caf\xC3\xA9 \xE6\xBC\xA2"}});
          // LC_ALL is the first variable c_locale reads, so the LC_CTYPE and LANG of the machine
          // running the tests have no say.
          h.also_set("LC_ALL", "C");
          const std::string out = h.check("s-ascii").out;
          // Finding the escape shows that the text arrived, since an empty output would also have
          // no byte above 0x7F. The second test covers the other character, whose three UTF-8
          // bytes all have the high bit set.
          return out.find("caf\\u00e9") != std::string::npos &&
                 std::none_of(out.begin(), out.end(), [](char c) { return c & 0x80; });
        }}},
      {"drops_delivered_rows",
       {"", true,
        [](Home& h) {
          const fs::path perch = h.agent("upkeep-agent", "s-upkeep");
          plant_waiting(perch, {{"sender", "handed over first"}});
          const bool first = h.check("s-upkeep").out.find("handed over first") != std::string::npos;
          const bool kept_first = planted_row_state(perch, "handed over first") == 1;
          plant_waiting(perch, {{"sender", "handed over next"}});
          const bool next = h.check("s-upkeep").out.find("handed over next") != std::string::npos;
          return first && kept_first && next &&
                 planted_row_state(perch, "handed over first") == -1 &&
                 planted_row_state(perch, "handed over next") == 1;
        }}},
  };
  return table;
}

std::vector<std::string> names() {
  return {contrary_quarv::choice_names().begin(), contrary_quarv::choice_names().end()};
}

class ChoiceShows : public testing::TestWithParam<std::string> {};

// Made under the choice, and not by the tool without it.
TEST_P(ChoiceShows, WhereTheStandInDoesOtherwise) {
  const std::string& choice = GetParam();
  const auto effect = effects().find(choice);
  ASSERT_NE(effect, effects().end()) << "no scenario shows " << choice;
  // For idle_keeps_existing_idle_ready this gives
  // "markers_with_content,idle_keeps_existing_idle_ready", compared below with
  // "markers_with_content" alone, so the two runs differ by just the choice under test.
  const std::string with =
      effect->second.baseline.empty() ? choice : effect->second.baseline + "," + choice;
  Home chosen(with);
  EXPECT_TRUE(effect->second.shows(chosen)) << "under " << with;
  if (effect->second.compared) {
    Home baseline(effect->second.baseline);
    EXPECT_FALSE(effect->second.shows(baseline))
        << "without " << choice << ", under '" << effect->second.baseline << "'";
  }
}

INSTANTIATE_TEST_SUITE_P(Choices, ChoiceShows, testing::ValuesIn(names()),
                         [](const auto& info) { return info.param; });

// A misspelt choice would otherwise run the plain stand-in and prove nothing.
TEST(ContraryQuarv, RefusesAnUnknownChoiceAndDoesNothing) {
  // A valid choice stands beside the unknown one to show that the whole list is refused, not just
  // the name that is wrong.
  Home h("markers_with_content,no_such_choice");
  const fs::path perch = h.agent("refusing-agent", "s-refusing");
  // No text: a tool that leaves at once may never read it.
  const ChildResult out = h.deliver("refusing-agent", "");
  EXPECT_EQ(out.code, 2);
  EXPECT_NE(out.err.find("'no_such_choice'"), std::string::npos) << out.err;
  EXPECT_EQ(occurrences(out.err, "\n"), 1u) << out.err;
  EXPECT_FALSE(path_exists(perch / ".has-messages"));
}

class SuitePasses : public testing::TestWithParam<std::string> {};

TEST_P(SuitePasses, TheSevenAndTheContractCases) {
  ChildRequest request;
  request.program = HOOK_CHAIN_CONTRARY;
  request.args = {"--include-ignored"};
  // The choice travels through the environment: the suite's process receives it here, and the tool
  // reads it when the suite runs it.
  request.env_overrides = {{"HOOK_CHAIN_CHOICES", GetParam()}, {"NO_COLOR", "1"}};
  request.time_limit = std::chrono::minutes(5);
  const ChildResult run = run_child(request);
  // The child's output is captured, so it is printed on failure; otherwise the cases that failed
  // could not be told from the exit code.
  EXPECT_EQ(run.code, 0) << run.out;
}

INSTANTIATE_TEST_SUITE_P(EachChoice, SuitePasses, testing::ValuesIn(names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace hook_chain
