// The Windows launch, with tests/win_child as the fake tool: what the child
// inherits, how its arguments and environment arrive, how it ends.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "driver/hook_driver.h"
#include "sandbox/sandbox.h"

namespace hook_chain {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The first element of args picks what the fake tool does, such as "exit" or "hang". A launch that
// fails or passes its limit throws out of here, so tests that expect this wrap the call in
// failure_of or catch ChildError.
ChildResult run(std::vector<std::string> args, std::chrono::milliseconds limit = 10s,
                std::string input = "", std::map<std::string, std::string> env = {}) {
  ChildRequest request;
  request.program = WIN_CHILD;
  request.args = std::move(args);
  request.stdin_data = std::move(input);
  request.env_overrides = std::move(env);
  request.time_limit = limit;
  return run_child(request);
}

// Turns a thrown failure into its message, so a test can compare the whole text. An empty result
// means launch returned normally, which the parallel test relies on.
template <typename F>
std::string failure_of(F&& launch) {
  try {
    launch();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A part counts once its closing NUL is found: "a\0\0" gives "a" and "", while text after the last
// NUL is dropped. Keeping empty parts is what lets an empty argument be seen.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
    parts.push_back(text.substr(start, end - start));
  return parts;
}

// Whether the process with this id ends within a few seconds.
bool process_ends(DWORD pid) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return true;  // already gone
  // A process handle becomes signalled when the process exits; after 5 s without that the wait
  // times out and the answer is false.
  const bool ended = ::WaitForSingleObject(process, 5000) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return ended;
}

// The file is written by another process, so its appearance is polled for, 500 times 10 ms or
// about 5 s at most. Text that does not start with a number makes stoul throw, which fails the
// test.
DWORD read_pid(const std::filesystem::path& file) {
  for (int i = 0; i < 500 && !path_exists(file); ++i) std::this_thread::sleep_for(10ms);
  return static_cast<DWORD>(std::stoul(read_file(file)));
}

TEST(WindowsLaunch, ArgumentsArriveIntactThroughTheCommandLine) {
  // Windows hands a process one command line, which the child splits again, so these are the cases
  // where quoting can go wrong. A backslash before a closing quote must be doubled, or it would
  // escape that quote; two backslashes and a quote inside an argument become five backslashes and
  // a quote. The emoji lies outside the 16-bit range and needs a surrogate pair in UTF-16.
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
  ChildResult r = run(args);
  std::vector<std::string> seen = split_nul(r.out);
  // The child prints its own program name first, so 11 arguments give 12 parts. The check must
  // stop the test on a mismatch, because the loop below indexes seen by args.
  ASSERT_EQ(seen.size(), args.size() + 1) << r.out;
  EXPECT_EQ(seen[0], WIN_CHILD);
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(seen[i + 1], args[i]) << i;
}

TEST(WindowsLaunch, ProgramUnderAPathWithSpacesStarts) {
  SandboxHome home;
  const std::filesystem::path dir = home.path() / "Program Files" / "quarv tool";
  std::filesystem::create_directories(dir);
  const std::filesystem::path copy = dir / "quarv.exe";
  std::filesystem::copy_file(WIN_CHILD, copy);
  ChildRequest request;
  request.program = copy.string();
  request.args = {"args", "a b"};
  std::vector<std::string> seen = split_nul(run_child(request).out);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], copy.string());
  EXPECT_EQ(seen[2], "a b");
}

TEST(WindowsLaunch, OverridesReplaceVariablesWhateverTheirCase) {
  // Set on this process under other spellings; the child must see each name once.
  ::SetEnvironmentVariableW(L"Home", L"C:\\elsewhere");
  ::SetEnvironmentVariableW(L"hook_chain_probe", L"kept");
  ChildResult r =
      run({"env"}, 10s, "", {{"HOME", "C:\\sandbox"}, {"QET_HOME", "C:\\sandbox\\.qet"}});
  int homes = 0;
  bool probe_kept = false;
  for (const std::string& entry : split_nul(r.out)) {
    // The search starts at 1 because Windows keeps hidden entries such as "=C:=C:\dir", whose
    // names begin with an equals sign; from 0 their names would come out empty.
    std::string name = entry.substr(0, entry.find('=', 1));
    for (char& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (name == "HOME") {
      ++homes;
      // The surviving entry must carry the override's spelling as well as its value, not the
      // "Home" set above.
      EXPECT_EQ(entry, "HOME=C:\\sandbox");
    }
    if (entry == "hook_chain_probe=kept") probe_kept = true;
  }
  EXPECT_EQ(homes, 1) << r.out;
  EXPECT_TRUE(probe_kept);
  // Never set on the suite's own process.
  wchar_t value[64];
  // The lookup ignores case, so HOME finds the variable set as "Home"; a result of 0 would mean it
  // is gone.
  ASSERT_GT(::GetEnvironmentVariableW(L"HOME", value, 64), 0u);
  EXPECT_EQ(std::wstring(value), L"C:\\elsewhere");
  ::SetEnvironmentVariableW(L"Home", nullptr);
  ::SetEnvironmentVariableW(L"hook_chain_probe", nullptr);
}

TEST(WindowsLaunch, ExitCodesAreSignedAndCrashesAreNamed) {
  EXPECT_EQ(run({"exit", "7"}).code, 7);
  EXPECT_EQ(run({"exit", "-1"}).code, -1);
  EXPECT_EQ(describe_exit(-1), "exit code -1");
  const int crash = run({"crash"}).code;
  // The exception status has its top bit set, so as an int it is negative (-1073741819); the cast
  // brings back the usual hexadecimal form.
  EXPECT_EQ(static_cast<uint32_t>(crash), 0xC0000005u);
  EXPECT_EQ(describe_exit(crash), "terminated by exception 0xC0000005 (access violation)");
}

TEST(WindowsLaunch, StdinAndBothOutputsCarryBytesUnchanged) {
  // The length is given because the text contains a NUL, which would otherwise end it. A stream in
  // text mode would alter the line ends and could take 0x1A for end of file.
  const std::string bytes = std::string("a\r\nb\nc\0d\x1A\xFF", 10);
  EXPECT_EQ(run({"echo"}, 10s, bytes).out, bytes);
  // 8 MiB on both streams at once is meant to overfill the pipes: a parent that drained one to its
  // end before reading the other would leave both sides waiting.
  ChildResult flood = run({"flood", "8"});
  EXPECT_EQ(flood.out.size(), 8u << 20);
  EXPECT_EQ(flood.err.size(), 8u << 20);
}

TEST(WindowsLaunch, WriteToAChildThatClosedItsInputFailsWithEpipe) {
  try {
    // The input is 1 MiB because a short one could fit in the pipe's buffer, and the write would
    // then succeed with nobody reading.
    run({"closes_stdin"}, 10s, std::string(1 << 20, 'x'));
    FAIL() << "the write succeeded";
  } catch (const ChildError& e) {
    EXPECT_EQ(e.step(), ChildStep::kWrite);
    EXPECT_EQ(e.error_number(), EPIPE);
  }
}

TEST(WindowsLaunch, MissingProgramFailsToSpawnWithEnoent) {
  const std::string check =
      failure_of([] { run_hook("C:\\nonexistent\\quarv.exe", "hook-check", "C:\\h", "s"); });
  // rfind from position 0 tests for a prefix, so the message may go on after these words.
  EXPECT_EQ(check.rfind("failed to spawn hook-check: No such file or directory", 0), 0u) << check;
}

TEST(WindowsLaunch, HangingChildIsKilledAtTheBound) {
  EXPECT_EQ(failure_of([] { run({"hang"}, 300ms); }), "did not exit within 300 ms");
}

TEST(WindowsLaunch, BackgroundProcessHoldingTheOutputIsKilledWithTheJob) {
  SandboxHome home;
  const std::filesystem::path pid_file = home.path() / "pid";
  // Here the direct child exits in time and what it started keeps the pipes open, so the message
  // must differ from the one for a hanging child.
  EXPECT_EQ(failure_of([&] {
              run({"background", pid_file.string()}, 1s);
            }),
            "exited, but its stdout or stderr stayed open for 1 s (a background process it "
            "started still holds them)");
  // The message alone does not show that the background process died, so its id is checked too.
  EXPECT_TRUE(process_ends(read_pid(pid_file)));
}

TEST(WindowsLaunch, TheTreeDiesWithTheProcessThatLaunchedIt) {
  SandboxHome home;
  const std::filesystem::path pid_file = home.path() / "pid";
  // The fake tool is the launcher this time. It dies with code 9 without waiting for what it
  // started, and the process named in the pid file must end all the same.
  ChildResult r = run({"launch_and_die", pid_file.string()}, 20s);
  EXPECT_EQ(r.code, 9);
  EXPECT_TRUE(process_ends(read_pid(pid_file)));
}

TEST(WindowsLaunch, OnlyTheThreeStandardHandlesAreInheritedAlsoUnderParallelLaunches) {
  // An inheritable handle of the suite, as a sibling launch's pipe end is for
  // a moment: a child must not get it, however many launches run at once.
  HANDLE event = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);
  ASSERT_NE(event, nullptr);
  ASSERT_TRUE(::SetHandleInformation(event, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
  // An inherited handle keeps its numeric value in the child, so passing the number is enough for
  // the child to look for it.
  const std::string value = std::to_string(reinterpret_cast<uintptr_t>(event));
  std::vector<std::future<std::string>> probes;
  for (int i = 0; i < 4; ++i)
    probes.push_back(std::async(std::launch::async, [&] {
      std::string seen;
      for (int round = 0; round < 3; ++round) seen += run({"handle", value}).out + " ";
      return seen;
    }));
  // Three rounds give "absent " three times per thread. Waiting here also keeps the event open
  // until the last probe is done; closed earlier, it would be absent for the wrong reason.
  for (auto& p : probes) EXPECT_EQ(p.get(), "absent absent absent ");
  ::CloseHandle(event);
}

TEST(WindowsSuite, TakesUtf8ArgumentsAndWritesItsReportUnderAUtf8Name) {
  SandboxHome home;
  // Built and read as wide names: a narrow std::filesystem name goes through
  // the ANSI code page, which is not UTF-8 unless the locale says so.
  const fs::path report_path = home.path() / std::u8string(u8"rapport-\u00e9t\u00e9.xml");
  const std::u8string report_u8 = report_path.u8string();
  // The request takes plain char strings, so the UTF-8 bytes are copied over one by one without
  // any code page conversion.
  const std::string report(report_u8.begin(), report_u8.end());
  ChildRequest request;
  request.program = HOOK_CHAIN_EXE;
  request.args = {"--junit", report, "--exact", "hook_idle_sets_idle_ready", "caf\xC3\xA9"};
  request.env_overrides = {{"NO_COLOR", "1"}};
  ChildResult r = run_child(request);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("1 passed"), std::string::npos) << r.out;
  EXPECT_NE(read_file(report_path).find("hook_idle_sets_idle_ready"), std::string::npos);
}

TEST(WindowsSuite, CtrlCStopsTheRunAndLeavesNothingBehind) {
  // The console control handler's path, end to end: the suite on a console,
  // its first case done, then Ctrl-C as a user's keyboard sends it.
  SandboxHome home;
  // TMP and TEMP point the suite at this empty folder, so whatever is in it after the run was left
  // behind by the suite.
  const fs::path temp = home.path() / "temp";
  fs::create_directories(temp);
  const fs::path log = home.path() / "suite.log";
  // The fake tool gets the text to wait for, the log file and then the command to run. Fifty
  // repeats on one thread leave plenty of work to interrupt once the first case is reported.
  const ChildResult r = run({"ctrl_c_after", " ... ok (", log.string(), HOOK_CHAIN_EXE, "--repeat",
                             "50", "--test-threads", "1"},
                            120s, "", {{"TMP", temp.string()}, {"TEMP", temp.string()},
                                       {"NO_COLOR", "1"}});
  const std::string report = read_file(log);
  // 130 is 128 plus 2, the number of SIGINT.
  EXPECT_EQ(r.out, "exit 130") << r.err << report;
  EXPECT_NE(report.find("test result: interrupted by SIGINT. "), std::string::npos) << report;
  std::string left;
  for (const auto& e : fs::directory_iterator(temp)) left += e.path().string() + "\n";
  EXPECT_EQ(left, "") << report;
}

TEST(WindowsLaunch, ParallelLaunchesDoNotInheritEachOthersPipes) {
  // A long-lived sibling that inherited a slow reader's stdin write end would
  // keep that reader from ever seeing end of file.
  auto sibling = std::async(std::launch::async, [] {
    // Each of these launches is expected to time out; failure_of absorbs that, or the exception
    // would come out of sibling.get() below. Three in a row keep siblings alive for about 3 s
    // while the readers run.
    for (int i = 0; i < 3; ++i) failure_of([] { run({"hang"}, 1s); });
  });
  std::vector<std::future<std::string>> readers;
  for (int i = 0; i < 6; ++i)
    readers.push_back(std::async(std::launch::async, [] {
      // A reader that never sees end of file runs into the 2500 ms limit, and the timeout's
      // message then replaces the empty string expected below.
      return failure_of([] { run({"slow_reader"}, 2500ms, std::string(100, 'x')); });
    }));
  for (auto& r : readers) EXPECT_EQ(r.get(), "");
  sibling.get();
}

}  // namespace
}  // namespace hook_chain
