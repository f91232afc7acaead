// The report formats of a run: pretty (one line per case, libtest's layout),
// terse (one character per case) and json (one object per line, libtest's
// event names). The runner calls a Reporter under its report lock, so an
// implementation needs no locking of its own; it writes to the stream it was
// given and flushes after each event.
#pragma once

#include <memory>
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
};

class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void run_started(const RunPlan& plan) = 0;
  virtual void case_started(const std::string& name) = 0;
  virtual void case_finished(const CaseResult& result) = 0;
  virtual void run_finished(const RunSummary& summary) = 0;
};

std::unique_ptr<Reporter> make_reporter(const RunnerOptions& options, std::ostream& out,
                                        bool colour);

// "12.3 ms" or "1.23 s".
std::string format_duration(std::chrono::nanoseconds d);

// "SIGINT", or "signal 40" for one without a name.
std::string signal_name(int signal);

}  // namespace hook_chain
