// The live status line and colour as a person at a terminal sees them: the
// suite runs under a pseudo-terminal (util-linux `script`), against a tool
// that sleeps 50 ms per command so the run is sure to last over a second.
// Through a pipe, or with CI set, there is no status line.
#include <gtest/gtest.h>

#include "driver/child_process.h"

namespace hook_chain {
namespace {

const std::string kSuite = std::string(HOOK_CHAIN_FAULTY) + " --test-threads 1 --repeat 4";

// `set` is applied after CI and NO_COLOR are removed from the environment.
ChildResult run_under_terminal(const std::string& command,
                               const std::vector<std::string>& set = {}) {
  ChildRequest request;
  request.program = "/usr/bin/env";
  request.args = {"-u", "CI", "-u", "NO_COLOR"};
  request.args.insert(request.args.end(), set.begin(), set.end());
  request.args.insert(request.args.end(), {"/usr/bin/script", "-qfec", command, "/dev/null"});
  request.env_overrides = {{"HOOK_CHAIN_FAULT", "slow_reader"}, {"TERM", "xterm"}};
  request.time_limit = std::chrono::minutes(2);
  return run_child(request);
}

TEST(Terminal, StatusLineIsRedrawnInPlaceAndErasedBeforeTheSummary) {
  ChildResult run = run_under_terminal(kSuite);
  ASSERT_EQ(run.code, 0) << run.out;
  const std::string& out = run.out;
  // Drawn in place: carriage return, erase the line, the counts; no line feed.
  const size_t first = out.find("\r\x1b[K");
  ASSERT_NE(first, std::string::npos) << out;
  const size_t last_status = out.rfind("/28 done, 0 failed, ");
  ASSERT_NE(last_status, std::string::npos) << out;
  const size_t summary = out.find("test result: ");
  ASSERT_NE(summary, std::string::npos);
  EXPECT_LT(last_status, summary);
  const size_t end_of_status = out.find(" s", last_status);
  EXPECT_EQ(out.substr(end_of_status + 2, 4), "\r\x1b[K") << out.substr(last_status);
  EXPECT_EQ(out.find('\n', last_status), out.find("\n", end_of_status));
  // Every status line sits alone between erases, never mixed into a case line.
  for (size_t at = out.find(" done, "); at != std::string::npos; at = out.find(" done, ", at + 1)) {
    const size_t line_start = out.rfind('\r', at);
    EXPECT_EQ(out.compare(line_start, 4, "\r\x1b[K"), 0) << out.substr(line_start, 60);
  }
  // Colour on a terminal.
  EXPECT_NE(out.find("... \x1b[32mok\x1b[0m"), std::string::npos) << out;
}

TEST(Terminal, NoStatusLineInAPipeOrUnderCiAndColourAsAsked) {
  ChildRequest pipe;
  pipe.program = HOOK_CHAIN_FAULTY;
  pipe.args = {"--test-threads", "1", "--repeat", "4"};
  pipe.env_overrides = {{"HOOK_CHAIN_FAULT", "slow_reader"}};
  ChildResult piped = run_child(pipe);
  EXPECT_EQ(piped.code, 0) << piped.out;
  EXPECT_EQ(piped.out.find('\x1b'), std::string::npos) << piped.out;
  EXPECT_EQ(piped.out.find(" done, "), std::string::npos);

  ChildResult ci = run_under_terminal(kSuite, {"CI=true"});
  EXPECT_EQ(ci.out.find(" done, "), std::string::npos) << ci.out;
  // Colour needs no long run.
  const std::string short_run = std::string(HOOK_CHAIN_FAULTY) + " --test-threads 2";
  ChildResult never = run_under_terminal(short_run + " --color never");
  EXPECT_EQ(never.out.find("\x1b[3"), std::string::npos) << never.out;
  EXPECT_NE(never.out.find("... ok ("), std::string::npos) << never.out;
  ChildResult no_color = run_under_terminal(short_run, {"NO_COLOR=1"});
  EXPECT_EQ(no_color.out.find("\x1b[3"), std::string::npos) << no_color.out;
}

}  // namespace
}  // namespace hook_chain
