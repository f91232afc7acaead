// The suite itself on Windows: its command line and report names in UTF-8,
// and Ctrl-C on its console.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "driver/child_process.h"
#include "sandbox/sandbox.h"

namespace hook_chain {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WindowsSuite, TakesUtf8ArgumentsAndWritesItsReportUnderAUtf8Name) {
  SandboxHome home;
  // Built and read as wide names: a narrow std::filesystem name goes through
  // the ANSI code page, which is not UTF-8 unless the locale says so.
  const fs::path report_path = home.path() / std::u8string(u8"rapport-\u00e9t\u00e9.xml");
  const std::u8string report_u8 = report_path.u8string();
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

// Every name the suite makes and hands on (sandbox homes, the spool it
// plants, the tool's environment, the events' paths, its messages) under a
// temporary directory whose name no narrow character set holds: Greek, a
// symbol and a character beyond the Basic Multilingual Plane. A name that
// went through path::string() or a narrow call would be refused or mangled.
TEST(WindowsSuite, RunsEveryCaseUnderATemporaryDirectoryNoNarrowNameCanHold) {
  SandboxHome home;
  const fs::path temp = home.path() / std::u8string(u8"temp-\u03a9\u2603\U0001D11E");
  fs::create_directories(temp);
  const std::u8string temp_u8 = temp.u8string();
  const std::string temp_utf8(temp_u8.begin(), temp_u8.end());
  ChildRequest request;
  request.program = HOOK_CHAIN_EXE;
  request.env_overrides = {{"TMP", temp_utf8}, {"TEMP", temp_utf8}, {"NO_COLOR", "1"}};
  request.time_limit = 120s;
  const ChildResult r = run_child(request);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("test result: ok. 7 passed; 0 failed"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_empty(temp)) << r.out;
}

TEST(WindowsSuite, CtrlCStopsTheRunAndLeavesNothingBehind) {
  // The console control handler's path, end to end: the suite on a console,
  // its first case done, then Ctrl-C as a user's keyboard sends it.
  SandboxHome home;
  const fs::path temp = home.path() / "temp";
  fs::create_directories(temp);
  const fs::path log = home.path() / "suite.log";
  ChildRequest request;
  request.program = FAKE_TOOL_PATH;
  request.args = {"ctrl_c_after", " ... ok (", log.string(),     HOOK_CHAIN_EXE,
                  "--repeat",     "50",        "--test-threads", "1"};
  request.env_overrides = {{"TMP", temp.string()}, {"TEMP", temp.string()}, {"NO_COLOR", "1"}};
  request.time_limit = 120s;
  const ChildResult r = run_child(request);
  const std::string report = read_file(log);
  EXPECT_EQ(r.out, "exit 130") << r.err << report;
  EXPECT_NE(report.find("test result: interrupted by SIGINT. "), std::string::npos) << report;
  std::string left;
  for (const auto& e : fs::directory_iterator(temp)) left += e.path().string() + "\n";
  EXPECT_EQ(left, "") << report;
}

}  // namespace
}  // namespace hook_chain
