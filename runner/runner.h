// Runs the selected cases on a pool of threads and writes the report in the
// chosen format (report.h). Every selected case runs, whatever the others
// did, unless an interrupt stops the run. The report stream is written under
// a lock, so cases may finish in any order on any thread. The caller
// (run_main) must have set process-wide state (SIGPIPE ignored) before
// calling, since cases start child processes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "runner/cli.h"
#include "runner/test_case.h"

namespace hook_chain {

inline constexpr int kExitAllPassed = 0;
inline constexpr int kExitFailed = 101;
inline constexpr int kExitUsage = 2;

struct CaseResult {
  std::string name;
  bool passed = false;
  std::string message;  // the assertion's message and notes; empty when passed
  std::chrono::nanoseconds elapsed{};
  std::string output;        // its tool commands (failure_report.h); for a passing case
                             // only when asked for
  bool interrupted = false;  // it finished after an interrupt: its verdict cannot be trusted
  unsigned run = 0;          // with --repeat, which run of the case this was (from 1)
  std::vector<std::string> summary = {};  // lines the case left for its verdict, passed or not
};

struct RunSummary {
  std::vector<CaseResult> results;   // in the order the cases finished
  std::vector<std::string> ignored;  // selected but not run, in table order
  size_t filtered_out = 0;
  std::chrono::nanoseconds elapsed{};
  unsigned threads = 0;
  std::optional<uint64_t> shuffle_seed;        // set when the order was shuffled
  int interrupted_by = 0;                      // the signal that stopped the run; 0 if none did
  size_t not_started = 0;                      // case runs an interrupt kept from starting
  std::vector<std::string> not_started_names;  // the same runs, by name (with "(run N)")
  unsigned repeat = 1;
  std::vector<std::string> closest;  // when filters matched nothing: the nearest case names
};

// How a run is shown and when it stops early.
struct RunControl {
  bool colour = false;
  bool status_line = false;  // a live line on a terminal (status_line.h)
  // Holds a signal number once the run must stop; no case starts after that.
  const std::atomic<int>* stop = nullptr;
  std::string tool;  // the tool under test, named in the report's header; empty: not named
  // A case run alone once the selected ones are over, whatever the filters
  // say (exploration); nullptr: none.
  const TestCase* closing = nullptr;
};

// Runs one case and captures its verdict; never throws. `output` is filled
// for a failed case (ending with its replay line), and for a passing one when
// `output_when_passed`. When `stop` holds a signal once the case is over, the
// case is marked interrupted and its message says what it was doing.
CaseResult run_one(const TestCase& test_case, bool output_when_passed = false,
                   const std::atomic<int>* stop = nullptr);

// "NAME", or "NAME (run 3)" for a repeated case: unique within a run.
std::string run_name(const CaseResult& result);

// Runs the cases selected by `options` and reports on `out`.
RunSummary run_cases(std::span<const TestCase> cases, const RunnerOptions& options,
                     std::ostream& out, const RunControl& control);
RunSummary run_cases(std::span<const TestCase> cases, const RunnerOptions& options,
                     std::ostream& out, bool colour);

// 0, 101, or 128 + the signal that interrupted the run. Exit status 2 (kExitUsage)
// is run_main's: a bad command line, or a run that could not start or finish.
int exit_status(const RunSummary& summary);

}  // namespace hook_chain
