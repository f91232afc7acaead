// The run directory on POSIX: the sweep of abandoned run directories (flock,
// owners, symlinks) and where homes go while a run directory is open.
#include "sandbox/run_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "sandbox/sandbox.h"
#include "test_support.h"

extern char** environ;

namespace hook_chain {
namespace {

namespace fs = std::filesystem;

// Only run directories of this user whose lock is free are swept; whatever
// else lies in the temporary directory stays, however it is named.
TEST(RunDirectorySweep, RemovesOnlyAbandonedRunDirectoriesOfThisUser) {
  const PrivateTempDir private_tmp("hook_chain_sweep_test");
  const fs::path& tmp = private_tmp.path();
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
}

// `sleep 60`, leading a process group of its own as a tool does, or not.
pid_t start_sleeper(bool own_group) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  }
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, "/bin/sleep", nullptr, &attr, argv, environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  return pid;
}

// True once the child was killed by SIGKILL; false if it still runs after
// `polls` looks 10 ms apart (it is then left for the caller to end).
bool killed_by_sigkill(pid_t pid, int polls) {
  for (int i = 0; i < polls; ++i) {
    int status;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    ::usleep(10'000);
  }
  return false;
}

// An abandoned run directory's recorded tool groups are killed before it
// goes, but only a group whose leader has the recorded start time: a record
// whose id the system has since given to another process kills nothing.
TEST(RunDirectorySweep, KillsTheRecordedGroupsOfAnAbandonedRunAndNoReusedId) {
  const PrivateTempDir private_tmp("hook_chain_sweep_test");
  const fs::path& tmp = private_tmp.path();
  const pid_t tool = start_sleeper(true);
  const pid_t reused = start_sleeper(true);
  const pid_t not_leader = start_sleeper(false);
  ASSERT_GT(tool, 0);
  ASSERT_GT(reused, 0);
  ASSERT_GT(not_leader, 0);
  const auto tool_start = group_leader_start_time(tool);
  const auto reused_start = group_leader_start_time(reused);
  ASSERT_TRUE(tool_start && reused_start);
  EXPECT_FALSE(group_leader_start_time(not_leader));

  const fs::path abandoned = tmp / "hook_chain-run-abandoned";
  fs::create_directories(abandoned);
  write_file(abandoned / ".lock", "");
  write_file(abandoned / ".tools", std::to_string(tool) + " " + std::to_string(*tool_start) + "\n" +
                                       std::to_string(reused) + " " +
                                       std::to_string(*reused_start + 1) + "\n" +
                                       std::to_string(not_leader) + " 0\n");
  EXPECT_EQ(sweep_abandoned_run_directories(tmp), 1u);
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(killed_by_sigkill(tool, 1000));
  EXPECT_FALSE(killed_by_sigkill(reused, 50));
  EXPECT_FALSE(killed_by_sigkill(not_leader, 1));
  for (pid_t pid : {reused, not_leader}) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

// An open run directory records each group it is told of, with its leader's
// start time, beside its lock.
TEST(RunDirectorySweep, RecordsToolGroupsWhileOpen) {
  const pid_t tool = start_sleeper(true);
  ASSERT_GT(tool, 0);
  auto run = std::make_unique<RunDirectory>();
  record_tool_group(tool);
  EXPECT_EQ(read_file(run->path() / ".tools"),
            std::to_string(tool) + " " + std::to_string(*group_leader_start_time(tool)) + "\n");
  run.reset();
  record_tool_group(tool);  // no run directory open: nothing, and no failure
  ::kill(tool, SIGKILL);
  ::waitpid(tool, nullptr, 0);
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
