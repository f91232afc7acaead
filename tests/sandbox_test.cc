/*
 * Checks that a throwaway home directory holds exactly the expected files and is gone once its
 * handle is dropped. A case gets a home from setup_home, may add an agent with setup_agent, and
 * reads the tree back through the handle's path. Checks of removal run after the handle's scope,
 * so they work on a copy of that path. A DeferredHomeRemoval is not passed to setup_home; being
 * alive is enough to change how homes are made and removed, and finish() must come before a check
 * that they are gone.
 */
#include "sandbox/sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "config/quarv_path.h"
#include "runner/runner.h"
#include "sandbox/home_remover.h"
#include "sandbox/run_directory.h"
#include "sandbox/sandbox_platform.h"

namespace hook_chain {
namespace {

namespace fs = std::filesystem;

TEST(SetupHome, WritesTheHostFilesByteForByte) {
  SandboxHome home = setup_home();
  // The comparison covers key order and the lack of whitespace too. With a path of /x/quarv, QUARV
  // holds /x/quarv and LIVE holds "/x/quarv live".
  EXPECT_EQ(read_file(home.path() / ".claude" / "settings.json"),
            std::string(R"({"env":{"QUARV":")") + QUARV_BIN_FWD + R"(","LIVE":")" + QUARV_BIN_FWD +
                R"( live"},"hooks":{}})");
  EXPECT_EQ(read_file(home.path() / ".claude" / "LIVE_AGENT_IDS.json"),
            R"({"ids":[],"last_used":""})");
  EXPECT_FALSE(path_exists(home.path() / ".qet"));
}

// While removal is deferred, dropped homes go on another thread, and every
// one is gone once finish() returns; after that a dropped home goes at once.
TEST(DeferredHomeRemoval, EveryHomeIsGoneWhenFinishReturns) {
  std::vector<fs::path> dropped;
  {
    DeferredHomeRemoval deferred;
    for (int i = 0; i < 20; ++i) {
      // The handle dies at the end of each pass, so all 20 homes are dropped while removal is
      // still deferred.
      SandboxHome home = setup_home();
      setup_agent(home.path(), "agent-" + std::to_string(i), "session");
      write_file(home.path() / ".qet" / "quarvery" / "big", std::string(1 << 16, 'x'));
      dropped.push_back(home.path());
    }
    // Without this wait the checks below would race the removal thread.
    deferred.finish();
    for (const fs::path& home : dropped) EXPECT_FALSE(path_exists(home)) << home;

    fs::path after;
    {
      SandboxHome home = setup_home();
      after = home.path();
    }
    EXPECT_FALSE(path_exists(after));
  }
  // Called with no DeferredHomeRemoval alive, on a path this test did not create; the call has to
  // decline it.
  EXPECT_FALSE(remove_home_later(fs::temp_directory_path() / "hook_chain-not-a-home"));
}

// A home in `dir` other than `held`, once the removal thread has made one
// (empty after 10 s).
fs::path wait_for_spare(const fs::path& dir, const std::vector<fs::path>& held) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    // The directory is listed afresh on each pass. An entry can show up here before its files are
    // written, so a returned path is not yet known to be a finished home.
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind("hook_chain-", 0) == 0 &&
          std::find(held.begin(), held.end(), e.path()) == held.end())
        return e.path();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

// The home made ahead is handed out by setup_home, made as setup_home makes
// its own; the spare still unused when the run finishes goes with the rest.
TEST(DeferredHomeRemoval, HomesMadeAheadAreTheSameAndTheSpareGoesAtFinish) {
  // Declared before the deferral and so destroyed after it: the directory outlives the work done
  // inside it.
  auto run = std::make_unique<RunDirectory>();
  DeferredHomeRemoval deferred;
  // Dropped homes may stay on disk until the thread reaches them, so wait_for_spare needs this
  // whole list to avoid taking one of them for the spare.
  std::vector<fs::path> handed_out;  // every home setup_home returned
  fs::path spare;
  {
    SandboxHome first = setup_home();
    handed_out.push_back(first.path());
    const fs::path made = wait_for_spare(run->path(), handed_out);
    ASSERT_FALSE(made.empty());
    // It is handed out once the thread has finished it.
    std::optional<SandboxHome> taken;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!taken && std::chrono::steady_clock::now() < give_up) {
      SandboxHome home = setup_home();
      handed_out.push_back(home.path());
      // Until the spare is ready setup_home may return another home, which is dropped at the end
      // of the pass. The match is moved out so that it survives the loop.
      if (home.path() == made) taken.emplace(std::move(home));
    }
    ASSERT_TRUE(taken) << made;
    EXPECT_EQ(read_file(made / ".claude" / "settings.json"), settings_json(QUARV_BIN_FWD));
    EXPECT_EQ(read_file(made / ".claude" / "LIVE_AGENT_IDS.json"), R"({"ids":[],"last_used":""})");
    size_t entries = 0;
    // The iterator descends into .claude but does not count the root itself: one directory plus
    // two files makes 3.
    for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(made)) ++entries;
    EXPECT_EQ(entries, 3u);  // .claude and its two files
    spare = wait_for_spare(run->path(), handed_out);
    ASSERT_FALSE(spare.empty());
  }
  // Comes after the block, so the homes held by first and taken are already dropped and finish()
  // covers them as well as the spare.
  deferred.finish();
  EXPECT_FALSE(path_exists(spare));
  for (const auto& e : fs::directory_iterator(run->path()))
    EXPECT_NE(e.path().filename().string().rfind("hook_chain-", 0), 0u) << e.path();
}

TEST(SetupAgent, RegistersTheAgentAndNothingElse) {
  SandboxHome home = setup_home();
  const fs::path perch = setup_agent(home.path(), "msg-agent", "test-session-msg-002");
  EXPECT_EQ(perch, home.path() / ".qet" / "quarvery" / "msg-agent");
  // The pid is a bare JSON number, that of the test process itself.
  EXPECT_EQ(read_file(perch / "info.json"),
            R"({"quarv_id":"msg-agent","started":"12:00:00 PDT","mode":"listen","pid":)" +
                std::to_string(current_process_id()) +
                R"(,"session_id":"test-session-msg-002","state":"listener"})");
  EXPECT_EQ(read_file(perch / "ready"), "");
  // is_empty throws on a missing path, so this also shows that the inbox was created.
  EXPECT_TRUE(fs::is_empty(perch / "inbox"));
  for (const char* absent : {".idle-ready", ".has-messages", "spool.db"})
    EXPECT_FALSE(path_exists(perch / absent)) << absent;
  EXPECT_FALSE(path_exists(home.path() / ".qet" / "quarvery" / ".session-cache"));
}

TEST(Markers, AreZeroLengthAndTruncateWhatWasThere) {
  SandboxHome home = setup_home();
  const fs::path marker = home.path() / ".has-messages";
  EXPECT_FALSE(path_exists(marker));
  write_file(marker, "stale");
  write_marker(marker);
  EXPECT_TRUE(path_exists(marker));
  EXPECT_EQ(fs::file_size(marker), 0u);
}

TEST(SandboxHome, TwoHomesDifferAndEachIsRemovedWhenDropped) {
  fs::path first, second;
  {
    SandboxHome a = setup_home();
    SandboxHome b = setup_home();
    first = a.path();
    second = b.path();
    EXPECT_NE(first, second);
    // Compared as text as well: MinGW's fs::equivalent, under Wine, reports
    // the temporary directory unequal to itself.
    const fs::path temp = (fs::temp_directory_path() / "").lexically_normal();
    EXPECT_TRUE((first.parent_path() / "").lexically_normal() == temp ||
                fs::equivalent(first.parent_path(), temp));
    setup_agent(a.path(), "x-agent", "s");
    EXPECT_FALSE(path_exists(b.path() / ".qet"));
  }
  EXPECT_FALSE(path_exists(first));
  EXPECT_FALSE(path_exists(second));
}

// Carries the path out of the case, which returns nothing and ends by throwing.
fs::path failed_case_home;
void case_that_fails_after_setup() {
  SandboxHome home = setup_home();
  failed_case_home = home.path();
  setup_agent(home.path(), "doomed-agent", "test-session-doomed-000");
  // Unwinding destroys home on the way out, and that destructor is what removes the directory.
  throw std::runtime_error("boom");
}

TEST(SandboxHome, IsRemovedAlsoWhenTheCaseFails) {
  CaseResult result = run_one({"doomed", case_that_fails_after_setup});
  EXPECT_FALSE(result.passed);
  // With an empty path the next check would say nothing about a home.
  ASSERT_FALSE(failed_case_home.empty());
  EXPECT_FALSE(path_exists(failed_case_home));
}

TEST(SandboxHome, MovedFromHandleRemovesNothing) {
  SandboxHome a = setup_home();
  const fs::path path = a.path();
  { SandboxHome b = std::move(a); }
  // Here b has been destroyed and took the directory with it, while a is still in scope and is
  // destroyed after this check.
  EXPECT_FALSE(path_exists(path));
}

TEST(SetupErrors, CarryThePathAndTheSystemReason) {
  SandboxHome home = setup_home();
  try {
    write_file(home.path() / "no-such-dir" / "f", "x");
    // Reached only if nothing was thrown; it fails the test.
    FAIL() << "write into a missing directory succeeded";
  } catch (const std::system_error& e) {
    // Only the end of the message is compared, since the home's own name differs between runs.
    // Joining through fs::path gives the platform's separator.
    const std::string tail =
        (fs::path("no-such-dir") / "f").string() + ": No such file or directory";
    EXPECT_NE(std::string(e.what()).find(tail), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace hook_chain
