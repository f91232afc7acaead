// explore_bench: exploration's pace against the same tool commands started
// bare. For each of N days drawn from a seed, the day is explored (judged
// step by step, as hook_chain --explore does), then the commands it ran are
// started again one after the other from a plain loop, in a fresh home. The
// home is made what the day made it before each step (agents, sessions,
// planted rows and inbox files, damage and its repair), outside the timing,
// so each bare command finds what it found while exploring. Days alternate
// between the two, so the machine's drift hits both alike. Prints:
//   explore <commands> <seconds>     every command exploration started
//   bare <commands> <seconds>        the same commands, started bare
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cases/contract_support.h"
#include "driver/child_process.h"
#include "explore/choices.h"
#include "explore/day.h"
#include "explore/home_state.h"
#include "explore/run_day.h"
#include "records/case_record.h"
#include "sandbox/sandbox.h"
#include "sandbox/sandbox_platform.h"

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

// A home made what a day made it, step by step, without the tool.
struct BareHome {
  SandboxHome home = setup_home();
  fs::path qet;                           // what QET_HOME names in it, as the day had it
  std::vector<explore::NewAgent> agents;  // with their current sessions
  std::vector<fs::path> perches;
  std::vector<const explore::Step*> damage;

  fs::path perch(int agent) const {
    return agent >= 0 ? perches[static_cast<size_t>(agent)] : fs::path();
  }
  void write_info(size_t a) {
    write_file(
        perches[a] / "info.json",
        explore::info_json(agents[a].id, agents[a].session, agents[a].info_form,
                           current_process_id(), explore::project_folder(home.path()).string()));
  }

  // What step `s` changes in the home besides running its commands.
  void prepare(const explore::Step& s) {
    using explore::StepKind;
    switch (s.kind) {
      case StepKind::kRegister:
        for (const explore::NewAgent& n : s.agents) {
          perches.push_back(qet / "quarvery" / n.id);
          agents.push_back(n);
          fs::create_directories(perches.back() / "inbox");
          write_info(agents.size() - 1);
          write_marker(perches.back() / "ready");
        }
        break;
      case StepKind::kMoveSession:
        agents[static_cast<size_t>(s.agent)].session = s.session;
        write_info(static_cast<size_t>(s.agent));
        if (s.other >= 0) {
          agents[static_cast<size_t>(s.other)].session = s.other_session;
          write_info(static_cast<size_t>(s.other));
        }
        break;
      case StepKind::kPlantRows: {
        std::vector<PlantedMessage> rows;
        for (const std::string& text : s.texts) rows.push_back({s.sender, text});
        plant_waiting(perch(s.agent), rows);
        write_marker(perch(s.agent) / ".has-messages");
        break;
      }
      case StepKind::kPlantInbox:
        explore::plant_inbox_files(perch(s.agent), s);
        break;
      case StepKind::kDamage:
        explore::apply_damage(qet, perch(s.agent), s);
        damage.push_back(&s);
        break;
      case StepKind::kQuiet:
        for (const explore::Step* d : damage) explore::repair_damage(qet, perch(d->agent), *d);
        damage.clear();
        break;
      default:
        break;
    }
  }
};

// The day's recorded commands, one after the other, each step's after the
// home is made what the day made it; only the commands are timed.
double run_bare(const explore::Day& day, const std::vector<CommandRecord>& commands,
                const std::vector<size_t>& step_ends) {
  BareHome bare;
  bare.qet = explore::qet_home_path(day, bare.home.path());
  double seconds = 0;
  size_t next = 0;
  for (size_t i = 0; i < day.steps.size() && i < step_ends.size(); ++i) {
    bare.prepare(day.steps[i]);
    const auto start = Clock::now();
    for (; next < step_ends[i] && next < commands.size(); ++next) {
      const CommandRecord& c = commands[next];
      ChildRequest request;
      request.program = c.program;
      request.args = c.args;
      request.stdin_data = c.input;
      request.input_may_be_refused = true;
      for (const auto& [name, value] : c.env)
        request.env_overrides[name] = replaced(value, c.home.string(), bare.home.path().string());
      // Started as the day's host started it: the pauses between pieces of
      // stdin are the host's, not the suite's.
      request.env_removed = c.env_removed;
      if (!c.working_directory.empty()) {
        request.working_directory =
            replaced(c.working_directory.string(), c.home.string(), bare.home.path().string());
        std::filesystem::create_directories(request.working_directory);
      }
      request.stdin_pieces = c.stdin_pieces;
      request.stdin_pause = c.stdin_pause;
      request.sigpipe_ignored = c.sigpipe_ignored;
      run_child(request);
    }
    seconds += seconds_since(start);
  }
  return seconds;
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
    bare_s += run_bare(day, record.commands, outcome.step_ends);
    bare += record.commands.size();
  }
  std::printf("explore %zu %.3f\nbare %zu %.3f\n", explored, explore_s, bare, bare_s);
  return 0;
}
