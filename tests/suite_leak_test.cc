// The suite leaves nothing behind: no sandbox directory, no descriptor, no
// child process, whether its cases pass or fail.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>

#include "cases/case_table.h"
#include "driver/child_process.h"
#include "runner/runner.h"
#include "test_support.h"

namespace hook_chain {
namespace {

namespace fs = std::filesystem;

size_t open_descriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST(SuiteLeaks, RepeatedRunKeepsDescriptorsChildrenAndTempDirsAsTheyWere) {
  // A private temporary directory: other suites that CTest runs beside this
  // one make sandboxes of their own in the shared one.
  const PrivateTempDir private_tmp("hook_chain_leak_test");
  const fs::path& tmp = private_tmp.path();
  const size_t fds_before = open_descriptors();

  std::ostringstream report;
  RunSummary summary = [&] {
    ScopedEnv tmpdir("TMPDIR", tmp.string());
    return run_cases(all_cases(), parse_cli({"--repeat", "10", "--test-threads", "4"}), report,
                     false);
  }();

  EXPECT_EQ(exit_status(summary), kExitAllPassed) << report.str();
  EXPECT_EQ(summary.results.size(), 70u);
  EXPECT_EQ(open_descriptors(), fds_before);
  EXPECT_TRUE(::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD);
  EXPECT_TRUE(fs::is_empty(tmp)) << fs::directory_iterator(tmp)->path();
}

TEST(SuiteLeaks, FailingCasesRemoveTheirSandboxesToo) {
  const PrivateTempDir private_tmp("hook_chain_leak_test");
  const fs::path& tmp = private_tmp.path();
  for (const char* fault :
       {"check_exits_non_zero", "idle_sets_no_marker", "deliver_fails", "check_killed_by_signal"}) {
    const ChildResult run = run_faulty_suite(fault, {}, {{"TMPDIR", tmp.string()}});
    EXPECT_EQ(run.code, 101) << fault << "\n" << run.out;
    EXPECT_TRUE(fs::is_empty(tmp)) << fault << " left " << fs::directory_iterator(tmp)->path();
  }
}

}  // namespace
}  // namespace hook_chain
