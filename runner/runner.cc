#include "runner/runner.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <thread>

#include "records/case_notes.h"
#include "records/case_record.h"
#include "runner/assertions.h"
#include "runner/failure_report.h"
#include "runner/report.h"
#include "runner/selection.h"
#include "runner/status_line.h"

namespace hook_chain {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<const TestCase*> plan_runs(const Selection& selection, const RunnerOptions& options,
                                       RunSummary& summary) {
  std::vector<const TestCase*> runs;
  for (unsigned round = 0; round < options.repeat; ++round)
    runs.insert(runs.end(), selection.to_run.begin(), selection.to_run.end());
  if (options.shuffle) {
    // The whole run is shuffled at once, repeats included, so a case's
    // repeats meet different neighbours; the seed makes the order replayable.
    const uint64_t seed = options.shuffle_seed
                              ? *options.shuffle_seed
                              : (uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
    std::mt19937_64 generator(seed);
    std::shuffle(runs.begin(), runs.end(), generator);
    summary.shuffle_seed = seed;
  }
  return runs;
}

}  // namespace

CaseResult run_one(const TestCase& test_case, bool output_when_passed) {
  CaseResult result;
  result.name = test_case.name;
  take_case_notes();
  take_case_record();
  const auto start = Clock::now();
  try {
    test_case.run();
    result.passed = true;
  } catch (const AssertionFailure& failure) {
    result.message = failure.what();
  } catch (const std::exception& error) {
    result.message = error.what();
  } catch (...) {
    result.message = "the case threw something that is not a std::exception";
  }
  result.elapsed = Clock::now() - start;
  for (const auto& note : take_case_notes())
    if (!result.passed) result.message += "\nnote: " + note;
  const CaseRecord record = take_case_record();
  if (!result.passed || output_when_passed) result.output = command_report(record, result.message);
  return result;
}

RunSummary run_cases(std::span<const TestCase> cases, const RunnerOptions& options,
                     std::ostream& out, bool colour) {
  return run_cases(cases, options, out, RunControl{colour, false, nullptr});
}

RunSummary run_cases(std::span<const TestCase> cases, const RunnerOptions& options,
                     std::ostream& out, const RunControl& control) {
  const Selection selection = select_cases(cases, options);
  RunSummary summary;
  summary.filtered_out = selection.filtered_out;
  for (const TestCase* c : selection.ignored) summary.ignored.emplace_back(c->name);
  const std::vector<const TestCase*> runs = plan_runs(selection, options, summary);

  unsigned threads = options.threads != 0 ? options.threads : std::thread::hardware_concurrency();
  threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(runs.size())));
  summary.threads = threads;

  std::unique_ptr<Reporter> reporter = make_reporter(options, out, control.colour);
  reporter->run_started(RunPlan{runs.size(), summary.ignored, options.repeat, threads});

  auto stop_signal = [&] { return control.stop != nullptr ? control.stop->load() : 0; };
  const auto start = Clock::now();
  std::mutex report_lock;
  std::optional<StatusLine> status;
  if (control.status_line && options.format == ReportFormat::kPretty)
    status.emplace(out, report_lock, runs.size());
  std::atomic<size_t> next{0};
  summary.results.reserve(runs.size());
  auto worker = [&] {
    for (size_t i = next++; i < runs.size() && stop_signal() == 0; i = next++) {
      {
        std::lock_guard lock(report_lock);
        reporter->case_started(std::string(runs[i]->name));
      }
      CaseResult result = run_one(*runs[i], options.show_output);
      // A case that ends after an interrupt had its tool commands killed
      // under it: its verdict says nothing about the tool.
      result.interrupted = stop_signal() != 0;
      std::lock_guard lock(report_lock);
      if (status) status->clear();
      reporter->case_finished(result);
      if (status) status->update(!result.passed);
      summary.results.push_back(std::move(result));
    }
  };
  if (threads == 1) {
    worker();
  } else {
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
  }
  if (status) status->finish();
  summary.elapsed = Clock::now() - start;
  summary.interrupted_by = stop_signal();
  if (summary.interrupted_by != 0) summary.not_started = runs.size() - summary.results.size();
  reporter->run_finished(summary);
  return summary;
}

int exit_status(const RunSummary& summary) {
  if (summary.interrupted_by != 0) return 128 + summary.interrupted_by;
  for (const auto& r : summary.results)
    if (!r.passed) return kExitFailed;
  return kExitAllPassed;
}

}  // namespace hook_chain
