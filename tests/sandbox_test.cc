#include "sandbox/sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "config/quarv_path.h"
#include "runner/runner.h"
#include "sandbox/home_remover.h"
#include "sandbox/sandbox_platform.h"

namespace hook_chain {
namespace {

namespace fs = std::filesystem;

TEST(SetupHome, WritesTheHostFilesByteForByte) {
  SandboxHome home = setup_home();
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
      SandboxHome home = setup_home();
      setup_agent(home.path(), "agent-" + std::to_string(i), "session");
      write_file(home.path() / ".qet" / "quarvery" / "big", std::string(1 << 16, 'x'));
      dropped.push_back(home.path());
    }
    deferred.finish();
    for (const fs::path& home : dropped) EXPECT_FALSE(path_exists(home)) << home;

    fs::path after;
    {
      SandboxHome home = setup_home();
      after = home.path();
    }
    EXPECT_FALSE(path_exists(after));
  }
  EXPECT_FALSE(remove_home_later(fs::temp_directory_path() / "hook_chain-not-a-home"));
}

TEST(SetupAgent, RegistersTheAgentAndNothingElse) {
  SandboxHome home = setup_home();
  const fs::path perch = setup_agent(home.path(), "msg-agent", "test-session-msg-002");
  EXPECT_EQ(perch, home.path() / ".qet" / "quarvery" / "msg-agent");
  EXPECT_EQ(read_file(perch / "info.json"),
            R"({"quarv_id":"msg-agent","started":"12:00:00 PDT","mode":"listen","pid":)" +
                std::to_string(current_process_id()) +
                R"(,"session_id":"test-session-msg-002","state":"listener"})");
  EXPECT_EQ(read_file(perch / "ready"), "");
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

fs::path failed_case_home;
void case_that_fails_after_setup() {
  SandboxHome home = setup_home();
  failed_case_home = home.path();
  setup_agent(home.path(), "doomed-agent", "test-session-doomed-000");
  throw std::runtime_error("boom");
}

TEST(SandboxHome, IsRemovedAlsoWhenTheCaseFails) {
  CaseResult result = run_one({"doomed", case_that_fails_after_setup});
  EXPECT_FALSE(result.passed);
  ASSERT_FALSE(failed_case_home.empty());
  EXPECT_FALSE(path_exists(failed_case_home));
}

TEST(SandboxHome, MovedFromHandleRemovesNothing) {
  SandboxHome a = setup_home();
  const fs::path path = a.path();
  { SandboxHome b = std::move(a); }
  EXPECT_FALSE(path_exists(path));
}

TEST(SetupErrors, CarryThePathAndTheSystemReason) {
  SandboxHome home = setup_home();
  try {
    write_file(home.path() / "no-such-dir" / "f", "x");
    FAIL() << "write into a missing directory succeeded";
  } catch (const std::system_error& e) {
    const std::string tail =
        (fs::path("no-such-dir") / "f").string() + ": No such file or directory";
    EXPECT_NE(std::string(e.what()).find(tail), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace hook_chain
