// Runs the selected cases on a pool of threads and writes the report: one
// line per case as it finishes, then each failure in full, then a summary.
// Every selected case runs, whatever the others did. The report stream is
// written under a lock, so cases may finish in any order on any thread.
// The caller (main) must have set process-wide state (SIGPIPE ignored)
// before calling, since cases start child processes.
#pragma once

#include <chrono>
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
  std::string message;  // the failure report; empty when passed
  std::chrono::nanoseconds elapsed{};
};

struct RunSummary {
  std::vector<CaseResult> results;   // in the order the cases finished
  std::vector<std::string> ignored;  // selected but not run, in table order
  size_t filtered_out = 0;
  std::chrono::nanoseconds elapsed{};
  unsigned threads = 0;
};

// Runs one case and captures its verdict; never throws.
CaseResult run_one(const TestCase& test_case);

// Runs the cases selected by `options` and reports on `out`.
RunSummary run_cases(std::span<const TestCase> cases, const RunnerOptions& options,
                     std::ostream& out, bool colour);

int exit_status(const RunSummary& summary);

// The whole command: parse, list or run, report, exit status. The cases of
// `ignored_cases` are marked ignored: they run only when asked for.
int run_main(int argc, char** argv, std::span<const TestCase> cases,
             std::span<const TestCase> ignored_cases = {});

}  // namespace hook_chain
