// The launch of a tool, on every platform, with tests/fake_tool as the tool:
// how its arguments, environment and input arrive, what else it inherits, how
// its output comes back and how it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "os/posix_features.h"
#include "os/unique_fd.h"
#endif

#include "driver/hook_driver.h"
#include "driver/stdin_pieces.h"
#include "sandbox/sandbox.h"
#include "test_support.h"

namespace hook_chain {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

const std::string kFakeTool = FAKE_TOOL_PATH;

// A launch of the fake tool doing what `args` name (see fake_tool.cc).
ToolLaunch fake(std::vector<std::string> args, std::string input = "",
                std::chrono::milliseconds limit = 10s) {
  ToolLaunch launch;
  launch.program = kFakeTool;
  launch.args = std::move(args);
  launch.home = "/tmp/sandbox-home";
  launch.session_id = "s";
  launch.input = std::move(input);
  launch.time_limit = limit;
  launch.spawn_failure = "failed to spawn " + launch.args.front();
  launch.wait_failure = "failed to wait on " + launch.args.front();
  return launch;
}

// The fake tool started as a hook (its first argument the hook's name),
// told what to do through its environment.
HookOutput hook(const char* behaviour, std::chrono::milliseconds limit = kToolTimeLimit,
                const char* command = "hook-check") {
  ScopedEnv told("FAKE_TOOL", behaviour);
  return run_hook(kFakeTool, command, "/tmp/sandbox-home", "test-session-x-001", limit);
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

std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
    parts.push_back(text.substr(start, end - start));
  return parts;
}

// Every child of this process has been reaped: no zombie, nothing running.
// (Windows has no zombies; there the launch's handles are what could leak.)
void expect_every_child_reaped() {
#ifndef _WIN32
  EXPECT_TRUE(::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD);
#endif
}

// The id a fake tool's `background` wrote, once the file is there.
long background_pid(const fs::path& file) {
  for (int waited = 0; waited < 30'000 && !path_exists(file); ++waited)
    std::this_thread::sleep_for(1ms);
  return std::stol(read_file(file));
}

// Whether the process ends (or is a zombie, which its new parent reaps)
// within 30 s: a generous bound for a process sent SIGKILL or ended with its
// job, which only a real fault reaches.
bool process_ends(long pid) {
#ifdef _WIN32
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return true;  // already gone
  const bool ended = ::WaitForSingleObject(process, 30'000) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return ended;
#else
  for (int waited = 0; waited < 30'000; ++waited) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (std::getline(stat, line) && line.find(") Z ") != std::string::npos) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
#endif
}

// Something of this process's that a child could inherit by mistake, as a
// sibling launch's pipe end could be for a moment: on POSIX a descriptor
// without close-on-exec, on Windows an inheritable signalled event (passed
// by value, as Windows has no list of a process's handles to read).
class InheritableProbe {
 public:
  InheritableProbe() {
#ifdef _WIN32
    event_ = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ::SetHandleInformation(event_, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    value_ = std::to_string(reinterpret_cast<uintptr_t>(event_));
#else
    // A launch that cannot close every other descriptor in the child (the
    // portable build's) relies on each being close-on-exec, as the suite's
    // own all are; there the probe is too, and only the siblings' pipes count.
    fd_ = UniqueFd(
        ::open("/dev/null", HOOK_CHAIN_HAVE_ADDCLOSEFROM ? O_RDONLY : O_RDONLY | O_CLOEXEC));
    value_ = std::to_string(fd_.get());
#endif
  }
  ~InheritableProbe() {
#ifdef _WIN32
    ::CloseHandle(event_);
#endif
  }
  const std::string& value() const {
    return value_;
  }

 private:
#ifdef _WIN32
  HANDLE event_ = nullptr;
#else
  UniqueFd fd_;
#endif
  std::string value_;
};

TEST(Launch, NoOutputGivesEmptyTexts) {
  HookOutput out = hook("silent");
  EXPECT_EQ(out.stdout, "");
  EXPECT_EQ(out.stderr, "");
  EXPECT_EQ(out.code, 0);
}

TEST(Launch, ReturnsTheExitCodeSigned) {
  EXPECT_EQ(launch_tool(fake({"exit", "7"})).code, 7);
  if (kWindows) {
    EXPECT_EQ(launch_tool(fake({"exit", "-1"})).code, -1);
    EXPECT_EQ(describe_exit(-1), "exit code -1");
  }
  EXPECT_EQ(describe_exit(3), "exit code 3");
}

TEST(Launch, InvalidUtf8BecomesOneReplacementPerMaximalSubpart) {
  HookOutput out = hook("invalid_utf8");
  EXPECT_EQ(out.stdout,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c");
  EXPECT_EQ(out.stderr, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Launch, ArgumentsArriveIntact) {
  // On Windows they go through one command line and its quoting rules.
  const std::vector<std::string> args = {"args",
                                         "plain",
                                         "with space",
                                         "",
                                         "quote\"inside",
                                         "trailing\\",
                                         "trail space\\",
                                         "back\\\\\"slash",
                                         "\t",
                                         "caf\xC3\xA9 \xF0\x9F\x98\x80",
                                         "C:\\Program Files\\x y\\"};
  const std::vector<std::string> seen = split_nul(launch_tool(fake(args)).out);
  ASSERT_EQ(seen.size(), args.size() + 1);
  EXPECT_EQ(seen[0], kFakeTool);
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(seen[i + 1], args[i]) << i;
}

TEST(Launch, ProgramUnderAPathWithSpacesStarts) {
  SandboxHome home;
  const fs::path dir = home.path() / "Program Files" / "quarv tool";
  fs::create_directories(dir);
  const fs::path copy = dir / fs::path(kFakeTool).filename();
  fs::copy_file(kFakeTool, copy);
  ToolLaunch launch = fake({"args", "a b"});
  launch.program = copy.string();
  const std::vector<std::string> seen = split_nul(launch_tool(launch).out);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], copy.string());
  EXPECT_EQ(seen[2], "a b");
}

// NUL-ended environment entries by name (upper-cased on Windows, where names
// compare without case); a name that occurs twice reads "(more than once)".
std::map<std::string, std::string> entries(const std::string& block) {
  std::map<std::string, std::string> found;
  for (const std::string& entry : split_nul(block)) {
    std::string name = entry.substr(0, entry.find('=', 1));
    const std::string value = entry.substr(std::min(entry.size(), name.size() + 1));
    if (kWindows)
      for (char& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    auto [it, inserted] = found.emplace(name, value);
    if (!inserted) it->second = "(more than once)";
  }
  return found;
}

TEST(Launch, ChildGetsTheSandboxEnvironmentOverTheSuitesOwn) {
  // The suite's own environment holds other values (on Windows under another
  // spelling of the name); the child must see only the sandbox's, each once.
  ScopedEnv home(kWindows ? "Home" : "HOME", "/somewhere/else");
  ScopedEnv session("QUARV_SESSION_ID", "outer-session");
  ScopedEnv kept("HOOK_CHAIN_PROBE", "kept");
  ScopedEnv told("FAKE_TOOL", "env");
  std::map<std::string, std::string> seen = entries(launch_tool(fake({"hook-check"})).out);
  EXPECT_EQ(seen["HOME"], "/tmp/sandbox-home");
  EXPECT_EQ(seen["USERPROFILE"], "/tmp/sandbox-home");
  EXPECT_EQ(seen["QET_HOME"], (fs::path("/tmp/sandbox-home") / ".qet").string());
  EXPECT_EQ(seen["QUARV_SESSION_ID"], "s");
  EXPECT_EQ(seen["HOOK_CHAIN_PROBE"], "kept");  // the rest of the suite's passes through

  // deliver gets no session id of its own; the inherited one passes through.
  ToolLaunch deliver = fake({"deliver", "to", "from"}, "text\n");
  deliver.session_id.reset();
  EXPECT_EQ(entries(launch_tool(deliver).out)["QUARV_SESSION_ID"], "outer-session");
  // Never set on the suite's own process.
  EXPECT_STREQ(::getenv("HOME"), "/somewhere/else");
}

TEST(Launch, EnvironmentEntriesRemovedAndAdded) {
  ScopedEnv removed("HOOK_CHAIN_PROBE", "removed");
  ScopedEnv session("QUARV_SESSION_ID", "outer-session");
  ScopedEnv locale("LC_ALL", "outer-locale");
  ScopedEnv kept("HOOK_CHAIN_KEPT", "kept");
  ScopedEnv told("FAKE_TOOL", "env");
  ToolLaunch launch = fake({"hook-check"});
  // Windows matches names without case, here the suite's USERPROFILE too.
  launch.env_removed = {"HOOK_CHAIN_PROBE", "QUARV_SESSION_ID",
                        kWindows ? "UserProfile" : "USERPROFILE", "LC_ALL"};
  launch.env_extra = {{"LC_ALL", "C.UTF-8"}, {"HOOK_CHAIN_EXTRA", "extra"}};
  std::map<std::string, std::string> seen = entries(launch_tool(launch).out);
  EXPECT_EQ(seen.count("HOOK_CHAIN_PROBE"), 0u);  // the suite's own
  EXPECT_EQ(seen.count("QUARV_SESSION_ID"), 0u);  // the sandbox's and the suite's
  EXPECT_EQ(seen.count("USERPROFILE"), 0u);
  EXPECT_EQ(seen["LC_ALL"], "C.UTF-8");  // removed and added: set, once
  EXPECT_EQ(seen["HOOK_CHAIN_EXTRA"], "extra");
  EXPECT_EQ(seen["HOME"], "/tmp/sandbox-home");
  EXPECT_EQ(seen["HOOK_CHAIN_KEPT"], "kept");
}

TEST(Launch, HooksGetTheirEventOnStdin) {
  EXPECT_EQ(hook("echo").stdout, R"({"session_id":"test-session-x-001"})");
  EXPECT_EQ(hook("echo", 10s, "hook-idle").stdout,
            R"({"session_id":"test-session-x-001","hook_event_name":"Stop"})");
}

TEST(Launch, ChildStartsInTheWorkingDirectoryAskedFor) {
  auto same_directory = [](const std::string& seen, const fs::path& expected) {
    std::error_code not_there;
    return fs::equivalent(fs::u8path(seen), expected, not_there);
  };
  ToolLaunch launch = fake({"cwd"});
  SandboxHome home;
  const fs::path dir = home.path() / "work dir";
  fs::create_directories(dir);
  launch.working_directory = dir;
  if (!child_working_directory_supported()) {
    const std::string failure = failure_of([&] { launch_tool(launch); });
    EXPECT_EQ(
        failure.rfind("failed to spawn cwd: start it in another working directory: ENOSYS", 0), 0u)
        << failure;
    EXPECT_EQ(failure.find('\n'), std::string::npos) << failure;
    GTEST_SKIP() << "no working directory for a child here: only its refusal is checked";
  }
  std::string seen = launch_tool(launch).out;
  EXPECT_TRUE(same_directory(seen, dir)) << seen;

  // A relative program is still found from the suite's own directory.
  const fs::path relative_tool = fs::relative(kFakeTool);
  if (!relative_tool.empty()) {
    launch.program = relative_tool.string();
    seen = launch_tool(launch).out;
    EXPECT_TRUE(same_directory(seen, dir)) << seen;
    launch.program = kFakeTool;
  }

  launch.working_directory = home.path() / "missing";
  const std::string failure = failure_of([&] { launch_tool(launch); });
  EXPECT_EQ(failure.rfind("failed to spawn cwd: ", 0), 0u) << failure;
  EXPECT_NE(failure.find("missing)"), std::string::npos) << failure;

  launch.working_directory.clear();
  seen = launch_tool(launch).out;
  EXPECT_TRUE(same_directory(seen, fs::current_path())) << seen;
}

TEST(StdinPieces, AboutEqualPartsNeverEmptyAndNoMoreThanTheBytes) {
  const struct Row {
    size_t size;
    size_t pieces;
    std::vector<size_t> ends;
  } rows[] = {
      {10, 1, {10}},
      {10, 3, {3, 6, 10}},
      {10, 4, {2, 5, 7, 10}},
      {5, 5, {1, 2, 3, 4, 5}},
      {2, 5, {1, 2}},
      {0, 3, {}},
      {7, 0, {7}},
  };
  for (const Row& row : rows)
    EXPECT_EQ(stdin_piece_ends(row.size, row.pieces), row.ends) << row.size << " in " << row.pieces;
}

TEST(Launch, InputInPiecesArrivesWholeInOrderAndNoSoonerThanItsPauses) {
  // Numbers one after another: a part lost, doubled or out of place shows.
  std::string counted;
  for (int i = 0; counted.size() < (1u << 20); ++i) counted += std::to_string(i) + ' ';
  const struct Row {
    std::string input;
    size_t pieces;
    std::chrono::milliseconds pause;
    int pauses;  // between the parts the input really goes out in
  } rows[] = {
      {"0123456789", 3, 50ms, 2},
      {"ab", 5, 50ms, 1},     // fewer bytes than parts
      {counted, 4, 20ms, 3},  // each part more than a pipe holds
      {"", 3, 50ms, 0},
  };
  for (const Row& row : rows) {
    ToolLaunch launch = fake({"echo"}, row.input);
    launch.stdin_pieces = row.pieces;
    launch.stdin_pause = row.pause;
    const auto start = std::chrono::steady_clock::now();
    const ChildResult result = launch_tool(launch);
    const auto took = std::chrono::steady_clock::now() - start;
    const size_t same =
        std::mismatch(result.out.begin(), result.out.end(), row.input.begin(), row.input.end())
            .first -
        result.out.begin();
    EXPECT_TRUE(result.out == row.input)
        << row.input.size() << " bytes in " << row.pieces << ": " << result.out.size()
        << " came back, the same up to byte " << same;
    EXPECT_GE(took, row.pause * row.pauses) << row.input.size() << " bytes in " << row.pieces;
  }
}

TEST(Launch, InputInPiecesKeepsTheBoundAndTheRulesForRefusedInput) {
  // The child waits for the end of its input, which the pause keeps back.
  ToolLaunch held_back = fake({"echo"}, "abcd", 300ms);
  held_back.stdin_pieces = 2;
  held_back.stdin_pause = 20s;
  EXPECT_EQ(failure_of([&] { launch_tool(held_back); }), "echo did not exit within 300 ms");
  expect_every_child_reaped();

  ToolLaunch refused = fake({"closes_stdin"}, std::string(1 << 20, 'x'));  // more than a pipe holds
  refused.stdin_pieces = 3;
  refused.stdin_pause = 20ms;
  const std::string failure = failure_of([&] { launch_tool(refused); });
  const std::string reason = kWindows ? "Windows error " : "EPIPE: Broken pipe";
  EXPECT_EQ(failure.rfind("closes_stdin: writing its stdin: " + reason, 0), 0u) << failure;
  refused.input_may_be_refused = true;
  EXPECT_EQ(failure_of([&] { launch_tool(refused); }), "");
  expect_every_child_reaped();
}

#ifndef _WIN32
TEST(Launch, ChildStartsWithNoSignalBlockedAndSigpipeAtItsDefaultUnlessToldToIgnoreIt) {
  // This process ignores SIGPIPE, and its threads block the interrupt signals.
  const struct Row {
    bool sigpipe_ignored;
    std::string signals;
    int code_on_broken_stdout;  // killed by SIGPIPE, or its write just fails
  } rows[] = {
      {false, "blocked:\nSIGPIPE: default\n", -SIGPIPE},
      {true, "blocked:\nSIGPIPE: ignored\n", 0},
  };
  for (const Row& row : rows) {
    ToolLaunch launch = fake({"signals"});
    launch.sigpipe_ignored = row.sigpipe_ignored;
    EXPECT_EQ(launch_tool(launch).out, row.signals);
    launch.args = {"stdout_state"};
    launch.stdout_mode = ChildStdout::kBroken;
    const ChildResult broken = launch_tool(launch);
    EXPECT_EQ(broken.err, "stdout open\n");
    EXPECT_EQ(broken.code, row.code_on_broken_stdout) << row.sigpipe_ignored;
  }
}
#endif

TEST(Launch, ChildInheritsOnlyItsStandardStreamsAlsoUnderParallelLaunches) {
  // Many launches at once: a child that inherited a sibling's pipe end would
  // keep that sibling's reader from ever seeing end of file.
  const InheritableProbe probe;
  constexpr int kRounds = kWindows ? 3 : 10;
  std::vector<std::future<std::string>> launches;
  for (int i = 0; i < 6; ++i)
    launches.push_back(std::async(std::launch::async, [&] {
      std::string seen;
      for (int round = 0; round < kRounds; ++round)
        seen += launch_tool(fake({"inherited", probe.value()})).out + " ";
      return seen;
    }));
  std::string expected;
  for (int round = 0; round < kRounds; ++round) expected += "absent ";
  for (auto& launch : launches) EXPECT_EQ(launch.get(), expected);
}

TEST(Launch, InputAndBothOutputsCarryBytesUnchanged) {
  const std::string bytes = std::string("a\r\nb\nc\0d\x1A\xFF", 10);
  EXPECT_EQ(launch_tool(fake({"echo"}, bytes)).out, bytes);
  const ChildResult flood = launch_tool(fake({"flood", "8"}));
  EXPECT_EQ(flood.out.size(), 8u << 20);
  EXPECT_EQ(flood.err.size(), 8u << 20);
  EXPECT_EQ(flood.code, 0);
}

TEST(Launch, WriteToAChildThatClosedItsInputFailsWithEpipe) {
  // Reaching the next line at all shows SIGPIPE did not end this process.
  const std::string failure =
      failure_of([] { launch_tool(fake({"closes_stdin"}, std::string(1 << 20, 'x'))); });
  const std::string reason = kWindows ? "Windows error " : "EPIPE: Broken pipe";
  EXPECT_EQ(failure.rfind("closes_stdin: writing its stdin: " + reason, 0), 0u) << failure;
  expect_every_child_reaped();
}

TEST(Launch, RefusedInputIsNoFailureWhenTheLaunchAllowsIt) {
  ToolLaunch launch = fake({"closes_stdin"}, std::string(1 << 20, 'x'));  // more than a pipe holds
  launch.input_may_be_refused = true;
  ChildResult result;
  EXPECT_EQ(failure_of([&] { result = launch_tool(launch); }), "");
  EXPECT_EQ(result.code, 0);
  expect_every_child_reaped();
}

TEST(Launch, StdoutClosedOrBrokenBeforeTheChildStarts) {
  ToolLaunch launch = fake({"stdout_state"});
  launch.stdout_mode = ChildStdout::kClosed;
  const ChildResult closed = launch_tool(launch);
  EXPECT_EQ(closed.err, "stdout closed\n");
  EXPECT_EQ(closed.out, "");

  // The reader is gone before the first write: a POSIX child dies of SIGPIPE,
  // a Windows one sees its write fail.
  launch.stdout_mode = ChildStdout::kBroken;
  const ChildResult broken = launch_tool(launch);
  EXPECT_EQ(broken.err, "stdout open\n");
#ifndef _WIN32
  EXPECT_EQ(broken.code, -SIGPIPE);
#endif

  launch.stdout_mode = ChildStdout::kCaptured;
  EXPECT_EQ(launch_tool(launch).out, "written\n");
  expect_every_child_reaped();
}

// The failure names the command, the program and the platform's own error:
// the errno's name and text, or Windows' code and message (whose wording
// varies with the system's language), never a mapped errno.
TEST(Launch, MissingExecutableFailsToSpawnWithThePlatformsOwnError) {
  const std::string missing = kWindows ? "C:\\nonexistent\\quarv.exe" : "/nonexistent/quarv";
  const std::string reason =
      kWindows ? "start process: Windows error " : "ENOENT: No such file or directory (";
  for (const char* command : {"hook-check", "hook-idle"}) {
    const std::string failure = failure_of([&] { run_hook(missing, command, "/tmp/h", "s"); });
    EXPECT_EQ(failure.rfind(std::string("failed to spawn ") + command + ": " + reason, 0), 0u)
        << failure;
    EXPECT_NE(failure.find(missing + "; check QUARV_BIN)"), std::string::npos) << failure;
    EXPECT_EQ(failure.find('\n'), std::string::npos) << failure;
    if (kWindows) {
      EXPECT_EQ(failure.find("No such file"), std::string::npos) << failure;
    }
  }
}

TEST(Launch, AbnormalEndIsNamed) {
  const int code = launch_tool(fake({"killed"})).code;
#ifdef _WIN32
  EXPECT_EQ(static_cast<uint32_t>(code), 0xC0000005u);
  EXPECT_EQ(describe_exit(code), "terminated by exception 0xC0000005 (access violation)");
#else
  EXPECT_EQ(code, -SIGKILL);
  EXPECT_EQ(describe_exit(code), "killed by SIGKILL");
#endif
}

TEST(Launch, HangingChildIsKilledAndReapedAtTheBound) {
  EXPECT_EQ(failure_of([] { hook("hang", 300ms); }), "hook-check did not exit within 300 ms");
  expect_every_child_reaped();
  EXPECT_EQ(failure_of([] { hook("hang", 2s, "hook-idle"); }), "hook-idle did not exit within 2 s");
}

TEST(Launch, BackgroundProcessHoldingTheOutputFailsWithinTheBoundAndIsKilled) {
  SandboxHome home;
  const fs::path pid_file = home.path() / "pid";
  EXPECT_EQ(failure_of([&] {
              launch_tool(fake({"background", pid_file.string()}, "", 1s));
            }),
            "background exited, but its stdout or stderr stayed open for 1 s (a background "
            "process it started still holds them)");
  expect_every_child_reaped();
  EXPECT_TRUE(process_ends(background_pid(pid_file)));
}

#ifdef _WIN32
TEST(Launch, TheTreeDiesWithTheProcessThatLaunchedIt) {
  // The job object ends what a launch started even when the launching
  // process dies without a word.
  SandboxHome home;
  const fs::path pid_file = home.path() / "pid";
  EXPECT_EQ(launch_tool(fake({"launch_and_die", pid_file.string()}, "", 20s)).code, 9);
  EXPECT_TRUE(process_ends(background_pid(pid_file)));
}
#endif

}  // namespace
}  // namespace hook_chain
