#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "driver/hook_driver.h"
#include "os/posix_features.h"
#include "os/unique_fd.h"
#include "sandbox/sandbox.h"
#include "test_support.h"

namespace hook_chain {
namespace {

using namespace std::chrono_literals;

std::string script(const char* name) {
  return std::string(TEST_SCRIPTS_DIR) + "/" + name;
}

HookOutput hook(const char* name, std::chrono::milliseconds limit = kToolTimeLimit,
                const char* command = "hook-check") {
  return run_hook(script(name), command, "/tmp/sandbox-home", "test-session-x-001", limit);
}

// The text a launch fails with, or "" when it did not fail.
template <typename F>
std::string failure_of(F&& launch) {
  try {
    launch();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Every child of this process has been reaped (no zombie, nothing running).
bool no_children_left() {
  return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

TEST(HookDriver, NoOutputGivesEmptyTexts) {
  HookOutput out = hook("silent.sh");
  EXPECT_EQ(out.stdout, "");
  EXPECT_EQ(out.stderr, "");
  EXPECT_EQ(out.code, 0);
}

TEST(HookDriver, ReturnsTheExitCode) {
  ToolLaunch launch{script("exit_code.sh"), {"7"}, "/tmp/h", std::nullopt, "", 10s, "s", "w"};
  EXPECT_EQ(launch_tool(launch).code, 7);
}

TEST(HookDriver, InvalidUtf8BecomesOneReplacementPerMaximalSubpart) {
  HookOutput out = hook("invalid_utf8.sh");
  EXPECT_EQ(out.stdout,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c");
  EXPECT_EQ(out.stderr, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(HookDriver, ChildGetsTheSandboxEnvironmentTheEventAndCleanSignals) {
  // The suite's own environment holds other values; the child must see only
  // the sandbox's, each name once.
  ScopedEnv home("HOME", "/somewhere/else");
  ScopedEnv session("QUARV_SESSION_ID", "outer-session");
  HookOutput check = run_hook(script("echo_env.sh"), "hook-check", "/tmp/sb", "sess-1", 10s);
  EXPECT_NE(check.stdout.find("HOME=/tmp/sb\nUSERPROFILE=/tmp/sb\nQET_HOME=/tmp/sb/.qet\n"
                              "QUARV_SESSION_ID=sess-1\nARGS=hook-check\nHOME entries: 1\n"),
            std::string::npos)
      << check.stdout;
  EXPECT_NE(check.stdout.find(R"(STDIN={"session_id":"sess-1"})"
                              "\n"),
            std::string::npos);
  // SIGPIPE is ignored in this process; the child must start with it at its
  // default and nothing blocked.
  EXPECT_NE(check.stdout.find("SigBlk:\t0000000000000000\n"), std::string::npos) << check.stdout;
  const size_t ign = check.stdout.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  const unsigned long long ignored = std::stoull(check.stdout.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << check.stdout;

  HookOutput idle = run_hook(script("echo_env.sh"), "hook-idle", "/tmp/sb", "sess-2", 10s);
  EXPECT_NE(idle.stdout.find(R"(STDIN={"session_id":"sess-2","hook_event_name":"Stop"})"),
            std::string::npos)
      << idle.stdout;

  // deliver gets no session id of its own; the inherited one passes through.
  ToolLaunch deliver{
      script("echo_env.sh"), {"deliver", "to", "from"}, "/tmp/sb", std::nullopt, "text\n", 10s,
      "deliver failed",      "deliver failed"};
  ChildResult raw = launch_tool(deliver);
  EXPECT_NE(raw.out.find("QUARV_SESSION_ID=outer-session\nARGS=deliver to from\n"),
            std::string::npos)
      << raw.out;
}

TEST(HookDriver, ChildHoldsOnlyItsThreeStandardStreams) {
  HookOutput out = hook("list_fds.sh");
  EXPECT_EQ(out.stdout, "0\n1\n2\n3\n");
}

TEST(HookDriver, WriteToAChildThatClosedItsInputFailsWithEpipe) {
  ToolLaunch launch{script("closes_stdin.sh"),
                    {"hook-check"},
                    "/tmp/h",
                    "s",
                    std::string(1 << 20, 'x'),
                    10s,
                    "failed to spawn hook-check",
                    "failed to wait on hook-check"};
  // Reaching the next line at all shows SIGPIPE did not kill the process.
  const std::string failure = failure_of([&] { launch_tool(launch); });
  EXPECT_EQ(failure, "hook-check: writing its stdin: Broken pipe");
  EXPECT_TRUE(no_children_left());
}

TEST(HookDriver, RefusedInputIsNoFailureWhenTheLaunchAllowsIt) {
  ToolLaunch launch;
  launch.program = script("closes_stdin.sh");
  launch.args = {"hook-idle"};
  launch.home = "/tmp/h";
  launch.input = std::string(1 << 20, 'x');  // far more than a pipe holds
  launch.input_may_be_refused = true;
  ChildResult result;
  EXPECT_EQ(failure_of([&] { result = launch_tool(launch); }), "");
  EXPECT_EQ(result.code, 0);
  EXPECT_TRUE(no_children_left());
}

TEST(HookDriver, StdoutClosedOrBrokenBeforeTheChildStarts) {
  ToolLaunch launch;
  launch.program = script("stdout_state.sh");
  launch.args = {"hook-check"};
  launch.home = "/tmp/h";

  launch.stdout_mode = ChildStdout::kClosed;
  ChildResult closed = launch_tool(launch);
  EXPECT_EQ(closed.err.rfind("stdout closed\n", 0), 0u) << closed.err;
  EXPECT_EQ(closed.out, "");

  // The reader is gone before the first write: the shell dies of SIGPIPE.
  launch.stdout_mode = ChildStdout::kBroken;
  ChildResult broken = launch_tool(launch);
  EXPECT_EQ(broken.err, "stdout open\n");
  EXPECT_EQ(broken.code, -SIGPIPE);

  launch.stdout_mode = ChildStdout::kCaptured;
  ChildResult captured = launch_tool(launch);
  EXPECT_EQ(captured.out, "written\n");
  EXPECT_TRUE(no_children_left());
}

TEST(HookDriver, DrainsMegabytesOnBothStreamsAtOnce) {
  HookOutput out = hook("flood.sh");
  EXPECT_EQ(out.stdout.size(), 8u << 20);
  EXPECT_EQ(out.stderr.size(), 8u << 20);
  EXPECT_EQ(out.code, 0);
}

TEST(HookDriver, MissingExecutableFailsToSpawn) {
  const std::string check =
      failure_of([] { run_hook("/nonexistent/quarv", "hook-check", "/tmp/h", "s"); });
  EXPECT_EQ(check.rfind("failed to spawn hook-check: No such file or directory", 0), 0u) << check;
  const std::string idle =
      failure_of([] { run_hook("/nonexistent/quarv", "hook-idle", "/tmp/h", "s"); });
  EXPECT_EQ(idle.rfind("failed to spawn hook-idle: No such file or directory", 0), 0u) << idle;
}

TEST(HookDriver, SignalDeathIsMinusTheSignalNumber) {
  HookOutput out = hook("killed.sh");
  EXPECT_EQ(out.code, -SIGKILL);
  EXPECT_EQ(describe_exit(out.code), "killed by SIGKILL");
  EXPECT_EQ(describe_exit(3), "exit code 3");
}

TEST(HookDriver, HangingChildIsKilledAndReapedAtTheBound) {
  const std::string failure = failure_of([] { hook("hangs.sh", 300ms); });
  EXPECT_EQ(failure, "hook-check did not exit within 300 ms");
  EXPECT_TRUE(no_children_left());
  const std::string idle = failure_of([] { hook("hangs.sh", 2s, "hook-idle"); });
  EXPECT_EQ(idle, "hook-idle did not exit within 2 s");
}

// The pid of the process whose command line is `sleep <seconds>`, or 0 when
// none runs (a zombie's command line reads empty, so it counts as gone).
pid_t find_sleep(const std::string& seconds) {
  const std::string wanted = std::string("sleep") + '\0' + seconds + '\0';
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(cmdline)), {});
    if (text == wanted) return static_cast<pid_t>(std::stoi(entry.path().filename().string()));
  }
  return 0;
}

TEST(HookDriver, BackgroundProcessHoldingTheOutputFailsWithinTheBoundAndIsKilled) {
  // A sleep length no other process here uses, to find the background process.
  const std::string seconds = "29." + std::to_string(::getpid());
  ToolLaunch launch{
      script("leaves_background.sh"), {"hook-check", seconds},       "/tmp/h", "s", "{}", 500ms,
      "failed to spawn hook-check",   "failed to wait on hook-check"};
  const std::string failure = failure_of([&] { launch_tool(launch); });
  EXPECT_EQ(failure,
            "hook-check exited, but its stdout or stderr stayed open for 500 ms (a background "
            "process it started still holds them)");
  EXPECT_TRUE(no_children_left());
  // SIGKILL is pending once the driver returns, but the process may not have
  // run its exit yet; its pidfd turns readable when it has, however long the
  // scheduler takes. No pidfd (ESRCH) means it is gone already.
  if (const pid_t pid = find_sleep(seconds); pid > 0) {
#if HOOK_CHAIN_HAVE_PIDFD_OPEN
    UniqueFd exit_watch(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (exit_watch.valid()) {
      pollfd fd{exit_watch.get(), POLLIN, 0};
      EXPECT_EQ(::poll(&fd, 1, 30'000), 1) << "the background sleep survived SIGKILL for 30 s";
    }
#else
    for (int waited = 0; waited < 30'000 && ::kill(pid, 0) == 0; ++waited)
      std::this_thread::sleep_for(1ms);
#endif
  }
  EXPECT_EQ(find_sleep(seconds), 0);
}

TEST(HookDriver, ParallelLaunchesDoNotInheritEachOthersPipes) {
  // Many launches at once: a child that inherited a sibling's pipe end would
  // list it beside its own three streams (and would keep that sibling's
  // reader from ever seeing end of file).
  std::vector<std::future<std::string>> launches;
  for (int i = 0; i < 8; ++i)
    launches.push_back(std::async(std::launch::async, [] {
      std::string strays;
      for (int round = 0; round < 10; ++round) {
        const std::string listed = hook("list_fds.sh").stdout;
        if (listed != "0\n1\n2\n3\n") strays += listed + "--\n";
      }
      return strays;
    }));
  for (auto& launch : launches) EXPECT_EQ(launch.get(), "");
}

}  // namespace
}  // namespace hook_chain
