// The report formats of a run: pretty (one line per case, libtest's layout),
// terse (one character per case) and json (one object per line, libtest's
// event names). The runner calls a Reporter under its report lock, so an
// implementation needs no locking of its own; it writes to the stream it was
// given and flushes after each event.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "runner/cli.h"
#include "runner/runner.h"

namespace hook_chain {

struct RunPlan {
  size_t to_run = 0;                 // case runs, repeats counted
  std::vector<std::string> ignored;  // reported, not run
  unsigned repeat = 1;
  unsigned threads = 1;
  std::optional<uint64_t> shuffle_seed;
  std::string tool;  // the tool under test; empty when the caller does not name one
  IgnoredCases ignored_mode = IgnoredCases::kLeaveOut;
};

class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void run_started(const RunPlan& plan) = 0;
  virtual void case_started(const std::string& name) = 0;
  virtual void case_finished(const CaseResult& result) = 0;
  // A case has run for a while: `command` is the tool command it waits on
  // (empty when none runs now). Reported once per case run.
  virtual void case_slow(const std::string& name, std::chrono::nanoseconds running_for,
                         const std::string& command, std::chrono::nanoseconds command_for) {
    (void)name, (void)running_for, (void)command, (void)command_for;
  }
  // A long case's own account of how far it is (records/case_record.h),
  // every few seconds while it runs.
  virtual void case_progress(const std::string& name, const std::string& progress) {
    (void)name, (void)progress;
  }
  virtual void run_finished(const RunSummary& summary) = 0;
};

std::unique_ptr<Reporter> make_reporter(const RunnerOptions& options, std::ostream& out,
                                        bool colour);

// "12.3 ms" or "1.23 s".
std::string format_duration(std::chrono::nanoseconds d);

// The closing hint of a run that left ignored cases out; empty when none were.
// With --exact, the one case named is named again.
std::string ignored_hint(const std::vector<std::string>& ignored, IgnoredCases mode, bool exact);

// "SIGINT", or "signal 40" for one without a name.
std::string signal_name(int signal);

}  // namespace hook_chain
