#include "runner/runner.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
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

// How often a case's own progress is reported.
constexpr auto kProgressEvery = std::chrono::seconds(5);

struct PlannedRun {
  const TestCase* test_case;
  unsigned run;  // from 1
};

std::vector<PlannedRun> plan_runs(const Selection& selection, const RunnerOptions& options,
                                  RunSummary& summary) {
  std::vector<PlannedRun> runs;
  for (unsigned round = 1; round <= options.repeat; ++round)
    for (const TestCase* c : selection.to_run) runs.push_back({c, round});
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

// A tool command the interrupt killed, as opposed to one that ended on its own.
bool killed_by_interrupt(const CommandRecord& command) {
#ifdef _WIN32
  return command.code == 1;  // the code the job object's termination gives
#else
  return command.code == -9;  // SIGKILL, sent to the process group
#endif
}

// Why an interrupted case has no verdict, told from what it was doing.
std::string interruption_text(CaseRecord& record) {
  if (record.commands.empty()) return "interrupted before it ran a tool command";
  CommandRecord& last = record.commands.back();
  if (!killed_by_interrupt(last)) return "interrupted after its last tool command ended";
  const std::string command = last.args.empty() ? last.program : last.args.front();
  last.ending = "stopped by the interrupt (the suite killed it)";
  return "interrupted while " + command + " ran for " + format_duration(last.elapsed);
}

// Edit distance between `a` and `b` (insertions, deletions, substitutions).
size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// How far `filter` is from matching `name`: from the whole name with
// --exact, else from the closest stretch of the name as long as the filter.
size_t distance_to(std::string_view filter, std::string_view name, bool exact) {
  if (exact || filter.size() >= name.size()) return edit_distance(filter, name);
  size_t best = filter.size();
  for (size_t at = 0; at + filter.size() <= name.size() && best > 0; ++at)
    best = std::min(best, edit_distance(filter, name.substr(at, filter.size())));
  return best;
}

// The three case names nearest to any filter, for a run that matched nothing.
std::vector<std::string> closest_names(std::span<const TestCase> cases,
                                       const RunnerOptions& options) {
  std::vector<std::pair<size_t, std::string_view>> ranked;
  for (const auto& c : cases) {
    size_t best = std::string::npos;
    for (const auto& filter : options.filters)
      best = std::min(best, distance_to(filter, c.name, options.exact));
    ranked.emplace_back(best, c.name);
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> names;
  for (size_t i = 0; i < ranked.size() && i < 3; ++i) names.emplace_back(ranked[i].second);
  return names;
}

// One worker thread's current case, for the watcher: the "still running"
// line and the status line's longest-running case.
struct WorkerSlot {
  LiveCase live;  // its lock guards the fields below too
  std::string name;
  Clock::time_point start;
  bool running = false;
  bool slow_reported = false;
  Clock::time_point last_progress;
  std::string progress_said;
};

}  // namespace

std::string run_name(const CaseResult& result) {
  if (result.run == 0) return result.name;
  return result.name + " (run " + std::to_string(result.run) + ")";
}

CaseResult run_one(const TestCase& test_case, bool output_when_passed,
                   const std::atomic<int>* stop) {
  CaseResult result;
  result.name = test_case.name;
  take_case_notes();
  take_case_summary();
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
  std::vector<std::string> notes = take_case_notes();
  result.summary = take_case_summary();
  CaseRecord record = take_case_record();
  // A case that ends after an interrupt had its tool commands killed under
  // it: its verdict, and any note of a kill, say nothing about the tool.
  result.interrupted = stop != nullptr && stop->load() != 0;
  if (result.interrupted) {
    result.passed = false;
    result.message = interruption_text(record);
    result.output = command_report(record, "");
    return result;
  }
  for (const auto& note : notes)
    if (!result.passed) result.message += "\nnote: " + note;
  if (!result.passed || output_when_passed) result.output = command_report(record, result.message);
  if (!result.passed) {
    const std::string replay = replay_note(record);
    if (!replay.empty()) result.output += "\n" + replay;
  }
  return result;
}

RunSummary run_cases(std::span<const TestCase> cases, const RunnerOptions& options,
                     std::ostream& out, bool colour) {
  return run_cases(cases, options, out, RunControl{colour, false, nullptr, {}});
}

RunSummary run_cases(std::span<const TestCase> cases, const RunnerOptions& options,
                     std::ostream& out, const RunControl& control) {
  const Selection selection = select_cases(cases, options);
  RunSummary summary;
  summary.filtered_out = selection.filtered_out;
  summary.repeat = options.repeat;
  for (const TestCase* c : selection.ignored) summary.ignored.emplace_back(c->name);
  if (selection.to_run.empty() && selection.ignored.empty() && !options.filters.empty())
    summary.closest = closest_names(cases, options);
  std::vector<PlannedRun> runs = plan_runs(selection, options, summary);
  // The closing case goes last and alone: the pool runs everything before it.
  const size_t pooled = runs.size();
  if (control.closing != nullptr) runs.push_back({control.closing, 1});

  unsigned threads = options.threads != 0 ? options.threads : std::thread::hardware_concurrency();
  threads =
      std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(std::max<size_t>(pooled, 1))));
  summary.threads = threads;

  std::unique_ptr<Reporter> reporter = make_reporter(options, out, control.colour);
  RunPlan plan;
  plan.to_run = runs.size();
  plan.ignored = summary.ignored;
  plan.repeat = options.repeat;
  plan.threads = threads;
  plan.shuffle_seed = summary.shuffle_seed;
  plan.tool = control.tool;
  plan.ignored_mode = options.ignored;
  reporter->run_started(plan);

  auto stop_signal = [&] { return control.stop != nullptr ? control.stop->load() : 0; };
  const auto start = Clock::now();
  std::mutex report_lock;
  std::vector<WorkerSlot> slots(threads);
  // The case that has run longest of those running now, for the status line.
  auto longest_running = [&slots]() -> std::string {
    std::string name;
    Clock::time_point earliest = Clock::time_point::max();
    for (auto& slot : slots) {
      std::lock_guard guard(slot.live.lock);
      if (!slot.running || slot.start >= earliest) continue;
      earliest = slot.start;
      name = slot.name;
      if (!slot.live.command.empty()) name += " (in " + slot.live.command + ")";
    }
    if (name.empty()) return name;
    return name + ", " + format_duration(Clock::now() - earliest);
  };
  std::optional<StatusLine> status;
  if (control.status_line && options.format == ReportFormat::kPretty)
    status.emplace(out, report_lock, runs.size(), longest_running);
  std::atomic<size_t> next{0};
  std::vector<char> started(runs.size(), 0);
  summary.results.reserve(runs.size());
  auto worker = [&](WorkerSlot& slot, size_t end) {
    attach_live_case(&slot.live);
    for (size_t i = next++; i < end && stop_signal() == 0; i = next++) {
      started[i] = 1;
      const std::string name(runs[i].test_case->name);
      {
        std::lock_guard lock(report_lock);
        reporter->case_started(name);
      }
      {
        std::lock_guard guard(slot.live.lock);
        slot.name = options.repeat > 1 ? name + " (run " + std::to_string(runs[i].run) + ")" : name;
        slot.start = Clock::now();
        slot.running = true;
        slot.slow_reported = false;
        slot.last_progress = slot.start;
        slot.progress_said.clear();
      }
      CaseResult result = run_one(*runs[i].test_case, options.show_output, control.stop);
      if (options.repeat > 1) result.run = runs[i].run;
      // What the case said at its very end, before its verdict.
      std::vector<std::string> news;
      std::string said_by;
      {
        std::lock_guard guard(slot.live.lock);
        slot.running = false;
        news.swap(slot.live.news);
        said_by = slot.name;
      }
      std::lock_guard lock(report_lock);
      if (status) status->clear();
      for (const std::string& text : news) reporter->case_progress(said_by, text);
      reporter->case_finished(result);
      if (status) status->update(!result.passed);
      summary.results.push_back(std::move(result));
    }
    attach_live_case(nullptr);
  };

  // Names each case that runs past `slow_after` once, with the command it
  // waits on: a hung tool shows itself long before its bound.
  const auto slow_after = std::min<Clock::duration>(
      std::chrono::seconds(5), std::chrono::milliseconds(options.tool_timeout_ms) / 2);
  std::mutex watch_lock;
  std::condition_variable watch_wake;
  bool run_over = false;
  auto watcher = [&] {
    std::unique_lock lock(watch_lock);
    while (!watch_wake.wait_for(lock, std::chrono::milliseconds(100), [&] { return run_over; })) {
      const auto now = Clock::now();
      for (auto& slot : slots) {
        std::string name, command, progress;
        std::vector<std::string> news;
        Clock::duration running_for{}, command_for{};
        {
          std::lock_guard guard(slot.live.lock);
          news.swap(slot.live.news);
          if (!news.empty()) name = slot.name;
        }
        if (!news.empty()) {
          std::lock_guard report(report_lock);
          if (status) status->clear();
          for (const std::string& text : news) reporter->case_progress(name, text);
        }
        {
          std::lock_guard guard(slot.live.lock);
          // A case that tells its own progress is reported by it, not as slow.
          // Said again only when it has moved on.
          if (slot.running && !slot.live.progress.empty() &&
              slot.live.progress != slot.progress_said &&
              now - slot.last_progress >= kProgressEvery) {
            slot.last_progress = now;
            name = slot.name;
            progress = slot.progress_said = slot.live.progress;
          }
        }
        if (!progress.empty()) {
          std::lock_guard report(report_lock);
          if (status) status->clear();
          reporter->case_progress(name, progress);
          continue;
        }
        {
          std::lock_guard guard(slot.live.lock);
          if (!slot.running || slot.slow_reported || !slot.progress_said.empty() ||
              now - slot.start < slow_after)
            continue;
          slot.slow_reported = true;
          name = slot.name;
          command = slot.live.command;
          running_for = now - slot.start;
          command_for = now - slot.live.since;
        }
        std::lock_guard report(report_lock);
        if (status) status->clear();
        reporter->case_slow(name, running_for, command, command_for);
      }
    }
  };
  {
    std::jthread watch(watcher);
    if (threads == 1) {
      worker(slots[0], pooled);
    } else {
      std::vector<std::jthread> pool;
      for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker, std::ref(slots[t]), pooled);
    }
    if (control.closing != nullptr) {
      next = pooled;  // the pool's threads each drew one past the end
      worker(slots[0], runs.size());
    }
    {
      std::lock_guard lock(watch_lock);
      run_over = true;
    }
    watch_wake.notify_all();
  }
  if (status) status->finish();
  summary.elapsed = Clock::now() - start;
  summary.interrupted_by = stop_signal();
  if (summary.interrupted_by != 0) {
    summary.not_started = runs.size() - summary.results.size();
    for (size_t i = 0; i < runs.size(); ++i) {
      if (started[i]) continue;
      CaseResult named;
      named.name = runs[i].test_case->name;
      if (options.repeat > 1) named.run = runs[i].run;
      summary.not_started_names.push_back(run_name(named));
    }
  }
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
