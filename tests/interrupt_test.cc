// hook_chain interrupted from outside while a tool hangs, as Ctrl-C or CI
// would do it: the exit status, what is left running, what is left in the
// temporary directory, the JUnit file. Then a run killed outright, whose
// leftovers (directories and running tools) the next run removes without
// touching a live run's directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>
#include <thread>

#include "sandbox/run_directory.h"
#include "test_support.h"

extern char** environ;

namespace hook_chain {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Processes whose environment holds `entry`: the suite's tool commands carry
// the private TMPDIR of the test that started them.
std::vector<pid_t> processes_with(const std::string& entry) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    std::string env = slurp(e.path() / "environ");
    for (size_t at = 0; at < env.size();) {
      const size_t end = env.find('\0', at);
      if (env.compare(at, end - at, entry) == 0) {
        found.push_back(pid);
        break;
      }
      at = end == std::string::npos ? env.size() : end + 1;
    }
  }
  return found;
}

bool cmdline_has(pid_t pid, const std::string& word) {
  return slurp("/proc/" + std::to_string(pid) + "/cmdline").find(word) != std::string::npos;
}

// What is in `dir`, sorted. Built with the thread sanitizer, every tool makes
// TMPDIR/tsan.rodata.PID as it starts and unlinks it at once; a tool the
// interrupt kills between the two leaves that file behind. It is the
// runtime's, not the suite's, so such a build looks past it; any other build
// sees everything.
std::vector<fs::path> left_in(const fs::path& dir) {
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(dir)) {
#if defined(__SANITIZE_THREAD__)
    const std::string name = e.path().filename().string();
    if (name.rfind("tsan.rodata.", 0) == 0 &&
        name.find_first_not_of("0123456789", 12) == std::string::npos)
      continue;
#endif
    left.push_back(e.path());
  }
  std::sort(left.begin(), left.end());
  return left;
}

// A hook_chain run against fault_quarv in the background, with its own
// temporary directory and its report in a file beside it.
class BackgroundSuite {
 public:
  BackgroundSuite(const fs::path& tmp, const fs::path& out, const char* fault,
                  std::vector<std::string> args) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("TMPDIR=", 0) != 0 && entry.rfind("HOOK_CHAIN_FAULT=", 0) != 0)
        env_strings.push_back(entry);
    }
    env_strings.push_back("TMPDIR=" + tmp.string());
    env_strings.push_back(std::string("HOOK_CHAIN_FAULT=") + fault);
    env_strings.push_back("NO_COLOR=1");
    args.insert(args.begin(), HOOK_CHAIN_FAULTY);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Its own group, as a shell job would be, so a signal meant for it
    // reaches nothing of this test.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    if (::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ~BackgroundSuite() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // Waits for the exit; returns the raw wait status, or -1 after `limit`.
  int wait_exit(std::chrono::seconds limit) {
    const auto give_up = Clock::now() + limit;
    while (Clock::now() < give_up) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(2ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

class Interrupts : public testing::Test {
 protected:
  void SetUp() override { fs::create_directory(tmp_); }
  // The tools a test left die before their directory goes with the fixture.
  void TearDown() override {
    for (pid_t pid : processes_with("TMPDIR=" + tmp_.string())) ::kill(pid, SIGKILL);
  }

  // Waits until the four cases that pass have finished and `hanging` of the
  // three that run hook-idle hang in it (and the report holds `also`), so
  // which cases an interrupt meets is known.
  bool wait_for_hanging_tools(const fs::path& out, size_t hanging_wanted = 3,
                              const std::string& passed_mark = " ... ok (",
                              const std::string& also = "") {
    const auto give_up = Clock::now() + 60s;
    while (Clock::now() < give_up) {
      size_t hanging = 0;
      for (pid_t pid : processes_with("TMPDIR=" + tmp_.string()))
        hanging += cmdline_has(pid, "hook-idle");
      const std::string report = slurp(out);
      size_t passed = 0;
      for (size_t at = report.find(passed_mark); at != std::string::npos;
           at = report.find(passed_mark, at + 1))
        ++passed;
      if (hanging == hanging_wanted && passed == 4 && report.find(also) != std::string::npos)
        return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Waits until the records of tool groups in the run directories (the
  // suite's, and any the test holds open) list every hanging hook-idle.
  bool wait_for_hanging_tools_on_record() {
    const auto give_up = Clock::now() + 30s;
    while (Clock::now() < give_up) {
      std::string records;
      for (const auto& e : fs::directory_iterator(tmp_))
        if (e.path().filename().string().rfind("hook_chain-run-", 0) == 0)
          records += "\n" + slurp(e.path() / ".tools");
      size_t on_record = 0, hanging = 0;
      for (pid_t pid : processes_with("TMPDIR=" + tmp_.string())) {
        if (!cmdline_has(pid, "hook-idle")) continue;
        ++hanging;
        on_record += records.find("\n" + std::to_string(pid) + " ") != std::string::npos;
      }
      if (hanging == 3 && on_record == 3) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  const PrivateTempDir root_dir_{"hook_chain_interrupt_test"};
  const fs::path root_ = root_dir_.path(), tmp_ = root_ / "tmp";
};

TEST_F(Interrupts, SignalStopsTheRunKillsTheToolsAndLeavesNothing) {
  const struct {
    int signal;
    const char* name;
  } signals[] = {{SIGINT, "INT"}, {SIGTERM, "TERM"}, {SIGHUP, "HUP"}};
  for (const auto& [signal, name] : signals) {
    SCOPED_TRACE(name);
    const fs::path out = root_ / "out.txt", junit = root_ / "junit.xml";
    BackgroundSuite suite(tmp_, out, "idle_hangs",
                          {"--test-threads", "8", "--junit", junit.string()});
    ASSERT_GT(suite.pid(), 0);
    // The three cases that run hook-idle hang in it.
    ASSERT_TRUE(wait_for_hanging_tools(out)) << slurp(out);
    ASSERT_EQ(::kill(suite.pid(), signal), 0);
    const int status = suite.wait_exit(30s);
    ASSERT_NE(status, -1) << "no exit after the signal\n" << slurp(out);
    const std::string report = slurp(out);
    ASSERT_TRUE(WIFEXITED(status)) << report;
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal) << report;

    EXPECT_TRUE(processes_with("TMPDIR=" + tmp_.string()).empty());
    EXPECT_EQ(left_in(tmp_), std::vector<fs::path>{});
    EXPECT_NE(report.find("test hook_idle_sets_idle_ready ... interrupted"), std::string::npos)
        << report;
    EXPECT_NE(report.find("\ninterrupted:\n"), std::string::npos) << report;
    EXPECT_NE(report.find("test result: interrupted by SIG" + std::string(name) +
                          ". 4 passed; 0 failed; 3 interrupted; 0 not started;"),
              std::string::npos)
        << report;

    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(junit.c_str())) << slurp(junit);
    const pugi::xml_node suite_node = doc.child("testsuites").child("testsuite");
    EXPECT_EQ(suite_node.attribute("errors").as_int(), 3);
    EXPECT_EQ(suite_node.attribute("failures").as_int(), 0);
    EXPECT_EQ(doc.select_nodes("//testcase/error").size(), 3u);
    EXPECT_TRUE(doc.select_node("//testcase[@name='hook_idle_sets_idle_ready']/error"));
  }
}

TEST_F(Interrupts, TheSuitesOwnKillNeverReadsAsAToolFault) {
  // One thread: the first hook-idle case hangs, the two after it never start.
  const fs::path out = root_ / "out.txt", junit = root_ / "junit.xml";
  BackgroundSuite suite(tmp_, out, "idle_hangs",
                        {"--test-threads", "1", "--junit", junit.string()});
  // A case that runs on gets one line naming what it waits on.
  ASSERT_TRUE(wait_for_hanging_tools(out, 1, " ... ok (",
                                     "test hook_idle_sets_idle_ready ... still running after "))
      << slurp(out);
  ASSERT_EQ(::kill(suite.pid(), SIGINT), 0);
  const int status = suite.wait_exit(30s);
  const std::string report = slurp(out);
  ASSERT_TRUE(status != -1 && WIFEXITED(status)) << report;
  EXPECT_EQ(WEXITSTATUS(status), 130) << report;
  EXPECT_NE(report.find(", waiting on hook-idle for "), std::string::npos) << report;
  // The interrupted command is shown, stderr and all, as what the suite stopped.
  EXPECT_NE(report.find("\n---- hook_idle_sets_idle_ready ----\n"
                        "interrupted while hook-idle ran for "),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("  ended: stopped by the interrupt (the suite killed it) after "),
            std::string::npos)
      << report;
  EXPECT_EQ(report.find("should always exit 0"), std::string::npos) << report;
  EXPECT_EQ(report.find("SIGKILL"), std::string::npos) << report;
  EXPECT_NE(report.find("test result: interrupted by SIGINT. 4 passed; 0 failed; 1 interrupted; "
                        "2 not started;"),
            std::string::npos)
      << report;

  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(junit.c_str())) << slurp(junit);
  const pugi::xml_node suite_node = doc.child("testsuites").child("testsuite");
  // Every selected case is listed: the seven, run or not started, and every
  // contract case, ignored (as many as the report's header counts).
  const size_t header = report.find(" contract cases ignored)");
  ASSERT_NE(header, std::string::npos) << report;
  const size_t number = report.rfind('(', header);
  const int ignored = std::stoi(report.substr(number + 1, header - number - 1));
  EXPECT_GT(ignored, 0);
  EXPECT_EQ(suite_node.attribute("tests").as_int(), 7 + ignored);
  EXPECT_EQ(doc.select_nodes("//testcase").size(), static_cast<size_t>(7 + ignored));
  EXPECT_EQ(suite_node.attribute("failures").as_int(), 0);
  EXPECT_EQ(suite_node.attribute("errors").as_int(), 1);
  EXPECT_EQ(suite_node.attribute("skipped").as_int(), ignored + 2);
  const std::string error =
      doc.select_node("//testcase[@name='hook_idle_sets_idle_ready']/error").node().text().get();
  EXPECT_EQ(error.rfind("interrupted while hook-idle ran for ", 0), 0u) << error;
  const auto not_started = doc.select_nodes(
      "//testcase[skipped/@message='not started: the run was interrupted by SIGINT']");
  ASSERT_EQ(not_started.size(), 2u);
  EXPECT_STREQ(not_started[0].node().attribute("name").value(),
               "hook_idle_leaves_messages_for_poll");
  EXPECT_STREQ(not_started[1].node().attribute("name").value(),
               "full_hook_chain_deliver_check_idle");
  EXPECT_EQ(slurp(junit).find("SIGKILL"), std::string::npos);
}

TEST_F(Interrupts, JsonCountsInterruptedCasesApartFromFailedOnes) {
  const fs::path out = root_ / "out.txt";
  BackgroundSuite suite(tmp_, out, "idle_hangs", {"--test-threads", "1", "--format", "json"});
  ASSERT_TRUE(wait_for_hanging_tools(out, 1, "\"event\":\"ok\"")) << slurp(out);
  ASSERT_EQ(::kill(suite.pid(), SIGINT), 0);
  const int status = suite.wait_exit(30s);
  const std::string report = slurp(out);
  ASSERT_TRUE(status != -1 && WIFEXITED(status)) << report;
  EXPECT_EQ(WEXITSTATUS(status), 130) << report;
  EXPECT_NE(report.find("{\"type\":\"test\",\"name\":\"hook_idle_sets_idle_ready\","
                        "\"event\":\"interrupted\""),
            std::string::npos)
      << report;
  EXPECT_EQ(report.find("\"event\":\"failed\",\"exec_time\""), std::string::npos) << report;
  EXPECT_EQ(report.find("should always exit 0"), std::string::npos) << report;
  EXPECT_NE(report.find("\"passed\":4,\"failed\":0,"), std::string::npos) << report;
  EXPECT_NE(report.find("\"interrupted_by\":\"SIGINT\",\"interrupted\":1,\"not_started\":2}"),
            std::string::npos)
      << report;
}

TEST_F(Interrupts, InterruptedCasesAreNotKeptAndKeptHomesStay) {
  // A home kept by an earlier run: neither the clean-up nor the sweep may touch it.
  const fs::path earlier = tmp_ / "hook_chain-kept-earlier";
  fs::create_directories(earlier / ".claude");
  const fs::path out = root_ / "out.txt";
  BackgroundSuite suite(tmp_, out, "idle_hangs", {"--test-threads", "8", "--keep-sandboxes"});
  ASSERT_TRUE(wait_for_hanging_tools(out)) << slurp(out);
  ::kill(suite.pid(), SIGINT);
  const int status = suite.wait_exit(30s);
  ASSERT_TRUE(status != -1 && WIFEXITED(status)) << slurp(out);
  EXPECT_EQ(WEXITSTATUS(status), 130);
  // An interrupted case did not fail: its home goes like a passing one's.
  EXPECT_EQ(left_in(tmp_), std::vector<fs::path>{earlier}) << slurp(out);
  EXPECT_TRUE(fs::exists(earlier / ".claude"));
}

// Exploration finds a hook-idle that hangs and says so at once; an
// interrupt while it shrinks the day (each try hangs in hook-idle until the
// tool bound) leaves the smallest day so far in the summary, its replay
// script, and the day in the memory.
TEST_F(Interrupts, AnInterruptedShrinkLeavesTheSmallestDaySoFarAndItsScript) {
  const fs::path out = root_ / "out.txt", memory = root_ / "memory";
  BackgroundSuite suite(
      tmp_, out, "idle_hangs",
      {"--exact", "no_case", "--explore", "120", "--explore-seed", "1", "--explore-jobs", "1",
       "--tool-timeout", "5", "--explore-memory", memory.string()});
  ASSERT_GT(suite.pid(), 0);
  // Said at once, then a try of the shrinking hangs in hook-idle.
  const auto give_up = Clock::now() + 90s;
  bool shrinking = false;
  while (!shrinking && Clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
    if (slurp(out).find("test explore ... replay: sh ") == std::string::npos) continue;
    for (pid_t pid : processes_with("TMPDIR=" + tmp_.string()))
      shrinking = shrinking || cmdline_has(pid, "hook-idle");
  }
  ASSERT_TRUE(shrinking) << slurp(out);
  ASSERT_EQ(::kill(suite.pid(), SIGINT), 0);
  const int status = suite.wait_exit(30s);
  const std::string report = slurp(out);
  ASSERT_TRUE(status != -1 && WIFEXITED(status)) << report;
  EXPECT_EQ(WEXITSTATUS(status), 130) << report;
  EXPECT_NE(report.find("test explore ... broke \"every command ends on its own"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("test explore ... interrupted"), std::string::npos) << report;
  // Before its first try (the day run with its commands one by one first)
  // or during them.
  const bool before = report.find(
                          "\n    interrupted before shrinking a broken promise: every "
                          "command ends on its own") != std::string::npos;
  const bool during = report.find(
                          "\n    interrupted while shrinking a broken promise: every "
                          "command ends on its own") != std::string::npos;
  EXPECT_TRUE(before || during) << report;
  EXPECT_NE(report.find("\n      1. register "), std::string::npos) << report;
  const size_t named = report.find("\n    replay script: ");
  ASSERT_NE(named, std::string::npos) << report;
  const std::string script = report.substr(named + 20, report.find(' ', named + 20) - named - 20);
  EXPECT_NE(slurp(script).find("hook-idle"), std::string::npos) << script;
  size_t kept = 0;
  for (const auto& e : fs::directory_iterator(memory)) kept += e.path().extension() == ".json";
  EXPECT_EQ(kept, 1u);
  EXPECT_TRUE(processes_with("TMPDIR=" + tmp_.string()).empty());
}

TEST_F(Interrupts, NextRunRemovesWhatAKilledRunLeftButNotALiveRunsDirectory) {
  // A live run's directory, made in this process under the same TMPDIR.
  std::unique_ptr<RunDirectory> live;
  {
    ScopedEnv tmpdir("TMPDIR", tmp_.string());
    live = std::make_unique<RunDirectory>();
  }
  fs::create_directory(live->path() / "hook_chain-abc123");

  {
    const fs::path out = root_ / "killed.txt";
    BackgroundSuite killed(tmp_, out, "idle_hangs", {"--test-threads", "8"});
    ASSERT_TRUE(wait_for_hanging_tools(out)) << slurp(out);
    // A tool is on record a moment after it starts; a kill in between would
    // leave it unknown to the next run.
    ASSERT_TRUE(wait_for_hanging_tools_on_record()) << slurp(out);
    ::kill(killed.pid(), SIGKILL);
    ASSERT_NE(killed.wait_exit(30s), -1);
  }
  // A suite killed outright kills nothing itself: its tools hang on.
  ASSERT_FALSE(processes_with("TMPDIR=" + tmp_.string()).empty());
  ASSERT_EQ(left_in(tmp_).size(), 2u);

  BackgroundSuite next(tmp_, root_ / "next.txt", "", {});
  const int status = next.wait_exit(60s);
  ASSERT_TRUE(status != -1 && WIFEXITED(status)) << slurp(root_ / "next.txt");
  EXPECT_EQ(WEXITSTATUS(status), 0) << slurp(root_ / "next.txt");
  EXPECT_EQ(left_in(tmp_), std::vector<fs::path>{live->path()});
  EXPECT_TRUE(fs::exists(live->path() / "hook_chain-abc123"));
  // The next run killed the tools the killed one left. A killed process may
  // take a moment to go once the signal is sent; the bound is generous.
  const auto give_up = Clock::now() + 10s;
  while (!processes_with("TMPDIR=" + tmp_.string()).empty() && Clock::now() < give_up)
    std::this_thread::sleep_for(5ms);
  for (pid_t pid : processes_with("TMPDIR=" + tmp_.string()))
    ADD_FAILURE() << "left running: " << slurp("/proc/" + std::to_string(pid) + "/stat");
  live.reset();
  EXPECT_EQ(left_in(tmp_), std::vector<fs::path>{});
}

}  // namespace
}  // namespace hook_chain
