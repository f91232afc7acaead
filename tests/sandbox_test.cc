#include "sandbox/sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>

#include "config/quarv_path.h"
#include "runner/runner.h"
#include "sandbox/run_directory.h"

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

TEST(SetupAgent, RegistersTheAgentAndNothingElse) {
  SandboxHome home = setup_home();
  const fs::path perch = setup_agent(home.path(), "msg-agent", "test-session-msg-002");
  EXPECT_EQ(perch, home.path() / ".qet" / "quarvery" / "msg-agent");
  EXPECT_EQ(read_file(perch / "info.json"),
            R"({"quarv_id":"msg-agent","started":"12:00:00 PDT","mode":"listen","pid":)" +
                std::to_string(::getpid()) +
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
    EXPECT_TRUE(fs::equivalent(first.parent_path(), fs::temp_directory_path()));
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
    EXPECT_NE(std::string(e.what()).find("no-such-dir/f: No such file or directory"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace hook_chain

namespace hook_chain {
namespace {

// Only run directories of this user whose lock is free are swept; whatever
// else lies in the temporary directory stays, however it is named.
TEST(RunDirectorySweep, RemovesOnlyAbandonedRunDirectoriesOfThisUser) {
  char pattern[] = "/tmp/hook_chain_sweep_test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path tmp = pattern;
  auto run_dir = [&](const std::string& name) {
    fs::create_directories(tmp / name / "hook_chain-home");
    write_file(tmp / name / ".lock", "");
    return tmp / name;
  };
  run_dir("hook_chain-run-abandoned");
  const fs::path held = run_dir("hook_chain-run-held");
  const int held_fd = ::open((held / ".lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held_fd, LOCK_EX), 0);
  const fs::path other_user = run_dir("hook_chain-run-other-user");
  ASSERT_EQ(::chown(other_user.c_str(), ::getuid() + 1, ::getgid()), 0);
  fs::create_directories(tmp / "hook_chain-run-without-lock");
  fs::create_directories(tmp / "elsewhere" / ".lock");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "hook_chain-run-symlink");
  write_file(tmp / "hook_chain-run-file", "");
  fs::create_directories(tmp / "hook_chain-kept-abc");
  fs::create_directories(tmp / "hook_chain-XYZ");

  EXPECT_EQ(sweep_abandoned_run_directories(tmp), 1u);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"elsewhere", "hook_chain-XYZ", "hook_chain-kept-abc",
                                            "hook_chain-run-file", "hook_chain-run-held",
                                            "hook_chain-run-other-user", "hook_chain-run-symlink",
                                            "hook_chain-run-without-lock"}));
  EXPECT_TRUE(fs::exists(tmp / "elsewhere" / ".lock"));
  ::close(held_fd);
  // Once its owner is gone, the held one goes too.
  EXPECT_EQ(sweep_abandoned_run_directories(tmp), 1u);
  EXPECT_FALSE(fs::exists(held));
  fs::remove_all(tmp);
}

// A home made while a run directory is open lies inside it, beside the
// lock, so the tool sees only the home's own tree.
TEST(RunDirectorySweep, HomesGoInsideTheOpenRunDirectoryBesideItsLock) {
  auto run = std::make_unique<RunDirectory>();
  const fs::path dir = run->path();
  EXPECT_EQ(dir.filename().string().rfind("hook_chain-run-", 0), 0u);
  {
    SandboxHome home = setup_home();
    EXPECT_EQ(home.path().parent_path(), dir);
    EXPECT_FALSE(fs::exists(home.path() / ".lock"));
    EXPECT_TRUE(fs::exists(dir / ".lock"));
  }
  SandboxHome left_open = setup_home();
  run.reset();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(left_open.path()));
  left_open = SandboxHome();
  EXPECT_TRUE(fs::equivalent(left_open.path().parent_path(), fs::temp_directory_path()));
}

}  // namespace
}  // namespace hook_chain
