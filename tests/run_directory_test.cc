// The run directory on POSIX: the sweep of abandoned run directories (flock,
// owners, symlinks) and where homes go while a run directory is open.
#include "sandbox/run_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "sandbox/sandbox.h"

namespace hook_chain {
namespace {

namespace fs = std::filesystem;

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
