// explore_bench: exploration's pace against the same tool commands started
// bare. For each of N days drawn from a seed, the day is explored (judged
// step by step, as hook_chain --explore does), then the commands it ran are
// started again one after the other from a plain loop, in a fresh home
// holding the same agents. The spool rows, inbox files and damage the day
// planted are not made again, so the bare commands have less to do and the
// ratio understates exploration. Days alternate between the two, so the
// machine's drift hits both alike. Prints:
//   explore <commands> <seconds>     every command exploration started
//   bare <commands> <seconds>        the same commands, started bare
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver/child_process.h"
#include "explore/choices.h"
#include "explore/day.h"
#include "explore/home_state.h"
#include "explore/run_day.h"
#include "records/case_record.h"
#include "sandbox/sandbox.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace hook_chain;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// `text` with every `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The day's recorded commands, one after the other, in a home with its agents.
double run_bare(const explore::Day& day, const std::vector<CommandRecord>& commands) {
  SandboxHome home = setup_home();
  for (const explore::Step& step : day.steps)
    for (const explore::NewAgent& a : step.agents) {
      const fs::path perch = home.path() / ".qet" / "quarvery" / a.id;
      fs::create_directories(perch / "inbox");
      write_file(perch / "info.json", explore::info_json(a.id, a.session, a.info_form));
      write_marker(perch / "ready");
    }
  const auto start = Clock::now();
  for (const CommandRecord& c : commands) {
    ChildRequest request;
    request.program = c.program;
    request.args = c.args;
    request.stdin_data = c.input;
    request.input_may_be_refused = true;
    for (const auto& [name, value] : c.env)
      request.env_overrides[name] = replaced(value, c.home.string(), home.path().string());
    run_child(request);
  }
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const unsigned days = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 20;
  const uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  size_t explored = 0, bare = 0;
  double explore_s = 0, bare_s = 0;
  for (unsigned i = 0; i < days; ++i) {
    explore::ChoiceStream choices(seed * 1000003 + i);
    const explore::Day day = explore::draw_day(choices);
    const auto start = Clock::now();
    const explore::DayOutcome outcome = explore::run_day(day);
    explore_s += seconds_since(start);
    explored += outcome.commands;
    if (outcome.violation) {
      std::fprintf(stderr, "explore_bench: the tool broke a promise (%s); bench a sound tool\n",
                   outcome.violation->promise.c_str());
      return 1;
    }
    const CaseRecord record = take_case_record();
    bare_s += run_bare(day, record.commands);
    bare += record.commands.size();
  }
  std::printf("explore %zu %.3f\nbare %zu %.3f\n", explored, explore_s, bare, bare_s);
  return 0;
}
