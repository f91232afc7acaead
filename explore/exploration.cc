#include "explore/exploration.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <random>
#include <thread>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "config/quarv_path.h"
#include "driver/child_registry.h"
#include "explore/day.h"
#include "explore/day_shrinking.h"
#include "explore/day_stats.h"
#include "explore/describe.h"
#include "explore/early_choices.h"
#include "explore/kept_days.h"
#include "explore/replay_script.h"
#include "explore/run_day.h"
#include "explore/shrink.h"
#include "model/promise_sources.h"
#include "records/case_notes.h"
#include "records/case_record.h"
#include "runner/assertions.h"
#include "runner/failure_report.h"
#include "text/path_text.h"

namespace hook_chain::explore {
namespace {

using Clock = std::chrono::steady_clock;

Settings g_settings;

// The seed of day `index` of a run with `seed`: splitmix64, so neighbouring
// days share nothing.
uint64_t day_seed(uint64_t seed, uint64_t index) {
  uint64_t z = seed + 0x9E3779B97F4A7C15ull * (index + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Runs `choices` as a day, forgetting the commands it recorded.
DayOutcome run_quietly(const std::vector<uint64_t>& choices) {
  DayOutcome outcome = run_day(day_from(choices), /*keep_commands=*/false);
  take_case_record();
  return outcome;
}

std::string seconds_text(Clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
  return text;
}

// The line of `day`'s description that shows step `i`, without its indent.
std::string step_line(const Day& day, size_t i) {
  std::string all = describe_steps(day, i);
  while (!all.empty() && all.back() == '\n') all.pop_back();
  const size_t start = all.rfind('\n');
  all.erase(0, start == std::string::npos ? 0 : start + 1);
  all.erase(0, all.find_first_not_of(' '));
  return all;
}

// How often the day as found runs again when the shrunk day failed none of
// its confirming runs.
constexpr unsigned kFoundRuns = 5;

// The commands of the step that broke the promise, out of a run's whole
// record (run_day with its commands kept).
CaseRecord failing_step_of(const CaseRecord& run, const DayOutcome& outcome) {
  CaseRecord step;
  if (!outcome.violation || outcome.failed_step >= outcome.step_ends.size()) return step;
  const size_t begin = outcome.failed_step == 0 ? 0 : outcome.step_ends[outcome.failed_step - 1];
  const size_t end = std::min(outcome.step_ends[outcome.failed_step], run.commands.size());
  for (size_t i = std::min(begin, end); i < end; ++i) step.commands.push_back(run.commands[i]);
  return step;
}

// What a kept day keeps of its failure: the promise, what was expected and
// what the tool did, and the failing step's commands as a report shows them.
std::string evidence_of(const model::Violation& v, const CaseRecord& step) {
  return "exploration broke a promise: " + v.promise +
         "\n  expected: " + terminal_safe(v.expected) + "\n  the tool: " + terminal_safe(v.seen) +
         "\n" + command_report(step, "");
}

// Where shrinking's tries went: how many, what one cost, and how many each
// kind of edit took.
std::string tries_text(const Shrunk& shrunk, Clock::duration tried, size_t commands) {
  std::string text = std::to_string(shrunk.attempts) + " tries";
  if (shrunk.attempts == 0) return text;
  char each[96];
  std::snprintf(each, sizeof each, ", %.0f ms and %.1f commands a try",
                std::chrono::duration<double, std::milli>(tried).count() /
                    static_cast<double>(shrunk.attempts),
                static_cast<double>(commands) / static_cast<double>(shrunk.attempts));
  text += each;
  std::string passes;
  for (const auto& [pass, tries] : shrunk.tries_by_pass)
    if (tries > 0) passes += (passes.empty() ? ": " : ", ") + pass + " " + std::to_string(tries);
  return text + passes;
}

// Shrinks, confirms and reports a broken promise, and keeps the day in the
// memory; never returns. What broke is said at once, before shrinking, with
// a replay script of the day as found; the script then shows the shrunk
// day. An interrupt ends shrinking with the smallest day so far, reported
// in the case's summary with its script. A day replayed from the memory
// (`kept`) is shown as it was kept, already shrunk.
[[noreturn]] void report(uint64_t seed, uint64_t day_index, std::vector<uint64_t> choices,
                         const DayOutcome& found, const CaseRecord& found_step,
                         Clock::duration found_after, size_t commands, KeptDay* kept = nullptr) {
  std::string promise = found.violation->promise;
  const std::string day_number = std::to_string(day_index + 1);
  const std::string again_command = "hook_chain --explore N --explore-seed " +
                                    std::to_string(seed) + " --explore-day " + day_number;
  // The failing step ends the day: nothing after it is needed.
  const Day original = day_from(choices);
  if (kept)
    live_news("a kept day broke \"" + promise + "\" again; confirming it");
  else
    live_news("broke \"" + promise + "\" at step " + std::to_string(found.failed_step + 1) +
              " of seed " + std::to_string(seed) + ", day " + day_number + ", found after " +
              seconds_text(found_after) + ": " + step_line(original, found.failed_step));
  // A day of megabytes takes a while to write as a script: said after. A
  // kept day's script is written once, with its report.
  std::filesystem::path script;
  if (!kept) {
    try {
      script = write_replay_script(original, found.failed_step, seed, QUARV_BIN);
      live_news("replay: sh " + utf8_path(script) +
                " (the day as found; the shrunk day takes its place), or " + again_command);
    } catch (const std::exception& error) {
      live_news(std::string("replay: ") + again_command + " (no script: " + error.what() + ")");
    }
  }
  choices = cut_after(std::move(choices), original, found.failed_step);
  const std::vector<uint64_t> as_found = choices;
  // Drawn once: a day of megabytes takes a while to draw, and after an
  // interrupt the case has less than a second to end.
  const Day as_found_day = day_from(as_found);
  // Whether the failing step is one the day drew, now its last before the
  // closing quiet point, rather than that quiet point itself.
  bool failed_before_close = found.failed_step + 1 < original.steps.size();
  // Every step that ran commands at once, run one by one: when the day still
  // breaks a promise so (a race's loss shows later, at a quiet point, as
  // another promise), the rest of the shrinking is deterministic and fast.
  if (!kept && has_steps_at_once(original, found.failed_step)) {
    std::vector<uint64_t> one_by_one = choices;
    for (size_t at : at_once_choices(choices))
      if (at < one_by_one.size()) one_by_one[at] = 0;
    const DayOutcome o = run_quietly(one_by_one);
    // What an interrupt's kill did is no promise of the tool's.
    if (o.violation && !tracked_children_killed()) {
      promise = o.violation->promise;
      choices = std::move(one_by_one);
      const Day one_by_one_day = day_from(choices);
      failed_before_close = o.failed_step + 1 < one_by_one_day.steps.size();
      choices = cut_after(std::move(choices), one_by_one_day, o.failed_step);
    }
  }

  const auto shrink_start = Clock::now();
  Shrinking how;
  set_day_edits(how, failed_before_close ? 1 : 0);
  // Candidates run on every job, each in a home of its own.
  how.jobs = std::max(1u, g_settings.jobs);
  std::mutex shortest_lock;
  size_t shortest = (choices == as_found ? as_found_day : day_from(choices)).steps.size();
  how.progress = [&](const std::vector<uint64_t>&, size_t tries) {
    std::lock_guard guard(shortest_lock);
    live_progress("shrinking: " + std::to_string(shortest) + " steps now, " +
                  std::to_string(tries) + " tries in " + seconds_text(Clock::now() - shrink_start) +
                  " on " + std::to_string(how.jobs) + " job(s)");
  };
  // What the tries cost, for the report.
  std::atomic<int64_t> tried_ns{0};
  std::atomic<size_t> tried_commands{0};
  // A day with commands at once may fail only now and then: such a
  // candidate counts as passing only after three clean runs.
  how.still_fails = [&](const std::vector<uint64_t>& candidate) {
    const Day day = day_from(candidate);
    const unsigned tries = has_steps_at_once(day, day.steps.size()) ? 3 : 1;
    const auto start = Clock::now();
    bool fails = false;
    for (unsigned i = 0; i < tries && !fails; ++i) {
      const DayOutcome o = run_quietly(candidate);
      tried_commands += o.commands;
      fails = o.violation && o.violation->promise == promise;
    }
    tried_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    if (fails) {
      std::lock_guard guard(shortest_lock);
      shortest = std::min(shortest, day.steps.size());
    }
    return fails;
  };
  how.deadline = shrink_start + std::chrono::milliseconds(
                                    static_cast<long long>(g_settings.shrink_seconds * 1000));
  how.stopped = tracked_children_killed;
  const bool stopping = tracked_children_killed();
  Shrunk shrunk = kept || stopping ? Shrunk{choices, 0, {}, stopping} : shrink(choices, how);
  const auto shrink_time = Clock::now() - shrink_start;
  const Day shrunk_day = shrunk.choices == as_found ? as_found_day : day_from(shrunk.choices);
  const std::string shrunk_text =
      "shrunk from " + std::to_string(found.failed_step + 1) + " to " +
      std::to_string(shrunk_day.steps.size() - (failed_before_close ? 1 : 0)) + " steps in " +
      seconds_text(shrink_time) + " (" +
      tries_text(shrunk, std::chrono::nanoseconds(tried_ns.load()), tried_commands.load()) + ")";
  auto keep = [&](std::string evidence) {
    if (g_settings.memory.empty()) return;
    try {
      if (kept) {
        kept->evidence = std::move(evidence);
        kept_day_failed(*kept);
      } else {
        // Its steps as the whole shrunk day reads, the way a replay compares them.
        KeptDay day_kept;
        day_kept.seed = seed;
        day_kept.day = day_index + 1;
        day_kept.promise = promise;
        day_kept.found = as_found;
        day_kept.shrunk = shrunk.choices;
        day_kept.steps = describe_steps(shrunk_day, shrunk_day.steps.size() - 1);
        day_kept.evidence = std::move(evidence);
        keep_day(g_settings.memory, day_kept);
      }
    } catch (const std::exception& error) {
      add_case_summary(std::string("the day could not be kept: ") + error.what());
    }
  };
  // The script shows the day the report shows, in the place named at once.
  auto script_of = [&](const Day& day, size_t last) {
    try {
      script = write_replay_script(day, last, seed, QUARV_BIN, script);
      return "replay script: " + utf8_path(script) +
             " (POSIX shell; it rebuilds the home, runs the steps and prints what each command "
             "did)";
    } catch (const std::exception& error) {
      return std::string("replay script not written: ") + error.what();
    }
  };

  // The run is being interrupted: the smallest day so far and its script in
  // the summary, which an interrupted case keeps, with what was done to it.
  // It must end within a second: a script is written again only for a day
  // shrinking made smaller (a day of megabytes takes longer to write).
  auto interrupted = [&](const std::string& how_far) {
    const Day& day = shrunk_day;
    const bool smaller = shrunk.choices.size() < as_found.size();
    const size_t last = day.steps.size() - (failed_before_close ? 2 : 1);
    add_case_summary("interrupted " + how_far);
    std::string steps = describe_steps(day, last);
    for (size_t at = 0; at < steps.size();) {
      const size_t end = steps.find('\n', at);
      add_case_summary(steps.substr(at, end - at));
      at = end == std::string::npos ? steps.size() : end + 1;
    }
    if (smaller || script.empty())
      add_case_summary(script_of(day, last));
    else
      add_case_summary("replay script: " + utf8_path(script) + " (the day as found)");
    keep("interrupted " + how_far + "\n" + evidence_of(*found.violation, found_step));
    throw AssertionFailure("interrupted");
  };
  const std::string broke = "a broken promise: " + promise + " (seed " + std::to_string(seed) +
                            ", day " + day_number + "); ";
  live_progress("");
  if (tracked_children_killed()) {
    if (shrunk.attempts == 0) interrupted("before shrinking " + broke + "the day as found:");
    interrupted("while shrinking " + broke + shrunk_text + ", not confirmed:");
  }
  if (!kept)
    live_news(shrunk_text + "; confirming it:\n" +
              describe_steps(shrunk_day, shrunk_day.steps.size() - (failed_before_close ? 2 : 1)));

  // Confirm: once for a day run one command at a time. A day with commands
  // at once ten times, and while it has not failed again, up to thirty: a
  // race shrinking kept after one failure in three tries may show one time
  // in ten. The report says how often it failed, with the commands of the
  // first run that did.
  Day day = shrunk_day;
  const bool at_once = has_steps_at_once(day, day.steps.size());
  const unsigned least = at_once ? 10 : 1, most = at_once ? 30 : 1;
  unsigned failed = 0, runs = 0;
  DayOutcome last;
  CaseRecord shown;
  take_case_record();
  while (runs < most && (runs < least || failed == 0) && !tracked_children_killed()) {
    DayOutcome o = run_day(day);
    ++runs;
    CaseRecord record = take_case_record();
    const bool again = o.violation && o.violation->promise == promise;
    failed += again ? 1 : 0;
    if ((again && failed == 1) || (failed == 0 && runs == most)) {
      last = std::move(o);
      shown = std::move(record);
    }
  }
  if (tracked_children_killed())
    interrupted("while confirming " + broke + shrunk_text + "; it failed " +
                std::to_string(failed) + " of " + std::to_string(runs) +
                " confirming run(s) so far:");
  // Taken before the commands go to the case's record.
  CaseRecord evidence = failing_step_of(shown, last);
  for (CommandRecord& command : shown.commands) record_command(std::move(command));
  for (KeptSandbox& kept : shown.kept_sandboxes)
    record_kept_sandbox(std::move(kept.from), std::move(kept.to));
  const bool lost = failed == 0;
  unsigned found_failed = 0, found_runs = 0;
  if (lost) {
    // Shrinking lost it: the day as it was found, run again to say how often
    // it fails; shown with the commands of its first run that failed, or of
    // the run that found it. A race in the tool fails now and then, a flaw
    // of the suite's would not come back: the rate tells them apart.
    day = as_found_day;
    DayOutcome first_again;
    CaseRecord first_again_record;
    for (; found_runs < kFoundRuns && !tracked_children_killed(); ++found_runs) {
      take_case_record();
      DayOutcome o = run_day(day);
      CaseRecord record = take_case_record();
      if (o.violation && o.violation->promise == found.violation->promise && found_failed++ == 0) {
        first_again = std::move(o);
        first_again_record = std::move(record);
      }
    }
    take_case_record();
    if (tracked_children_killed())
      interrupted("while confirming " + broke + "the shrunk day failed none of " +
                  std::to_string(runs) + " confirming run(s); the day as found failed " +
                  std::to_string(found_failed) + " of " + std::to_string(found_runs) +
                  " so far; the shrunk day:");
    if (found_failed > 0) {
      last = std::move(first_again);
      evidence = failing_step_of(first_again_record, last);
      for (CommandRecord& command : first_again_record.commands) record_command(std::move(command));
    } else {
      last = found;
      evidence = found_step;
      for (const CommandRecord& command : found_step.commands) record_command(command);
    }
  }
  const model::Violation& v = *last.violation;
  const size_t last_step = last.failed_step;

  std::string text = "exploration broke a promise: " + v.promise + "\n  expected: " + v.expected +
                     "\n  the tool: " + v.seen + "\n";
  if (const auto source = model::promise_source(v.promise); !source.empty())
    text += "  the promise: " + std::string(source) + "\n";
  text += "seed " + std::to_string(seed) + ", day " + day_number + " (" + again_command +
          " draws it first), ";
  const std::string found_text = "found after " + seconds_text(found_after) + " and " +
                                 std::to_string(commands) + " commands on " +
                                 std::to_string(std::max(1u, g_settings.jobs)) + " job(s); ";
  if (kept)
    text += "a day kept from an earlier run and replayed before any new one; the kept day failed " +
            std::to_string(failed) + " of " + std::to_string(runs) + " confirming run(s)\n";
  else if (lost)
    text += found_text + "the shrunk day failed none of " + std::to_string(runs) +
            " confirming run(s), so the day is shown as found; it failed " +
            std::to_string(found_failed) + " of " + std::to_string(found_runs) +
            " confirming run(s)" +
            (found_failed == 0 ? " (seen once: still a failure; the commands shown are those "
                                 "of the step that broke it when found)\n"
                               : "\n");
  else
    text += found_text + shrunk_text + "; the shown day failed " + std::to_string(failed) + " of " +
            std::to_string(runs) + " confirming run(s)\n";
  text += "steps (the last broke the promise):\n" + describe_steps(day, last_step);
  const std::string rate = lost ? "the shrunk day failed none of " + std::to_string(runs) +
                                      " confirming run(s); the day as found failed " +
                                      std::to_string(found_failed) + " of " +
                                      std::to_string(found_runs)
                                : "the shown day failed " + std::to_string(failed) + " of " +
                                      std::to_string(runs) + " confirming run(s)";
  keep(rate + "\n" + evidence_of(v, evidence));
  text += script_of(day, last_step);
  throw AssertionFailure(text);
}

// Replays the kept days, says so in the summary, and reports the first that
// still breaks a promise. Each is run once: a fault that shows only now and
// then may pass and be counted towards its drop.
void replay_kept_days() {
  if (g_settings.forget) {
    const size_t forgotten = forget_kept_days(g_settings.memory);
    add_case_summary("forgot " + std::to_string(forgotten) + " kept day(s) in " +
                     utf8_path(g_settings.memory));
  }
  KeptDays kept = load_kept_days(g_settings.memory);
  for (const std::string& name : kept.unreadable)
    add_case_summary("kept day " + name + " in " + utf8_path(g_settings.memory) +
                     " does not read as one: skipped (remove it)");
  if (kept.days.empty()) return;
  live_progress("replaying " + std::to_string(kept.days.size()) + " kept day(s)");
  const auto start = Clock::now();
  KeptDay* first = nullptr;
  DayOutcome first_outcome;
  CaseRecord first_step;
  size_t failing = 0, dropped = 0, redrawn = 0, commands = 0;
  for (KeptDay& k : kept.days) {
    const Day day = day_from(k.shrunk);
    // Recorded choices always draw a day; after a change to the generator
    // it may be another day than the one kept, which is replayed all the same.
    if (describe_steps(day, day.steps.size() - 1) != k.steps) ++redrawn;
    // Without its commands but those of a step that broke a promise.
    DayOutcome o = run_day(day, /*keep_commands=*/false);
    CaseRecord step = take_case_record();
    commands += o.commands;
    if (o.violation) {
      if (++failing == 1) {
        first = &k;
        first_outcome = std::move(o);
        first_step = std::move(step);
      } else {
        kept_day_failed(k);
      }
    } else if (kept_day_passed(k)) {
      ++dropped;
    }
  }
  std::string line = "replayed " + std::to_string(kept.days.size()) + " kept day(s) from " +
                     utf8_path(g_settings.memory) + ": " + std::to_string(failing) +
                     " still fail(s)";
  if (dropped > 0)
    line += ", " + std::to_string(dropped) + " dropped after passing " +
            std::to_string(kPassesToDrop) + " runs in a row";
  if (redrawn > 0)
    line += "; " + std::to_string(redrawn) +
            " draw(s) another day than kept (the generator changed since), replayed all the same";
  add_case_summary(line);
  if (first)
    report(first->seed, first->day - 1, first->shrunk, first_outcome, first_step,
           Clock::now() - start, commands, first);
}

// What the jobs share: the next day's number, the totals, the first
// broken promise and the first error.
struct Search {
  std::atomic<uint64_t> next_index{0};
  std::atomic<bool> stop{false};
  std::atomic<size_t> days{0}, steps{0}, commands{0}, agents{0}, waiting{0};
  std::mutex lock;
  std::optional<uint64_t> found_index;
  std::vector<uint64_t> found_choices;
  DayOutcome found;
  CaseRecord found_step;  // the commands of the step that broke it
  size_t found_commands = 0;
  Clock::duration found_after{};
  std::exception_ptr error;
  DayStats drawn;  // every job's, added as it ends
};

void run_job(Search& search, uint64_t seed, Clock::time_point start, Clock::time_point end) {
  DayStats drawn;
  try {
    while (!search.stop.load() && Clock::now() < end) {
      const uint64_t index = search.next_index++;
      ChoiceStream stream(day_seed(seed, index));
      stream.want(early_choices(seed, index));
      const Day day = draw_day(stream);
      DayOutcome outcome = run_day(day, /*keep_commands=*/false, end, &search.stop);
      // What is left of the record: the commands of the step that broke a
      // promise, if one did, the evidence should it not break it again.
      CaseRecord step = take_case_record();
      drawn.count(day, outcome.steps_run, index, outcome.commands);
      search.days += 1;
      search.steps += outcome.steps_run;
      const size_t commands = search.commands += outcome.commands;
      search.agents = day.agents;
      search.waiting = outcome.waiting;
      if (!outcome.violation) continue;
      std::lock_guard guard(search.lock);
      if (search.found_index) continue;  // another job was first
      search.found_index = index;
      search.found_choices = stream.record();
      search.found = std::move(outcome);
      search.found_step = std::move(step);
      search.found_commands = commands;
      search.found_after = Clock::now() - start;
      search.stop = true;
    }
  } catch (...) {
    std::lock_guard guard(search.lock);
    if (!search.error) search.error = std::current_exception();
    search.stop = true;
  }
  std::lock_guard guard(search.lock);
  search.drawn.add(drawn);
}

std::string progress_line(uint64_t seed, const Search& search, Clock::duration elapsed,
                          unsigned jobs) {
  const double rate =
      static_cast<double>(search.commands.load()) / std::chrono::duration<double>(elapsed).count();
  char line[240];
  std::snprintf(line, sizeof line,
                "seed %llu: %zu days, %zu steps, %.0f commands/s on %u job(s), %zu agents, up "
                "to %zu messages waiting",
                static_cast<unsigned long long>(seed), search.days.load(), search.steps.load(),
                rate, jobs, search.agents.load(), search.waiting.load());
  return line;
}

void explore() {
  const uint64_t seed = g_settings.seed
                            ? *g_settings.seed
                            : (uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
  if (!g_settings.memory.empty()) replay_kept_days();
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::milliseconds(static_cast<long long>(g_settings.seconds * 1000));
  const unsigned jobs = std::max(1u, g_settings.jobs);
  live_progress("seed " + std::to_string(seed) + ": the first day runs");
  Search search;
  search.next_index = g_settings.first_day > 0 ? g_settings.first_day - 1 : 0;
  {
    std::vector<std::jthread> threads;
    for (unsigned j = 0; j < jobs; ++j)
      threads.emplace_back([&search, seed, start, end] { run_job(search, seed, start, end); });
    // This thread says how far the jobs are until their time is up or one
    // finds a broken promise; then the jobs end their days and are joined.
    while (Clock::now() < end && !search.stop.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (search.days.load() > 0)
        live_progress(progress_line(seed, search, Clock::now() - start, jobs));
    }
  }
  live_progress("");
  if (search.error) std::rethrow_exception(search.error);
  if (search.found_index)
    report(seed, *search.found_index, search.found_choices, search.found, search.found_step,
           search.found_after, search.found_commands);
  add_case_summary(progress_line(seed, search, Clock::now() - start, jobs));
  add_case_summary(search.drawn.text());
}

}  // namespace

void set_exploration(const Settings& settings) {
  g_settings = settings;
#ifdef __GLIBC__
  // Days move texts and events of megabytes through many buffers. glibc
  // raises its mmap threshold to the largest block freed so far, after which
  // such blocks come from the heap and leave it fragmented: the process grew
  // by a megabyte a second with nothing leaked. A fixed threshold hands big
  // blocks back when they are freed.
  if (settings.seconds > 0) mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

TestCase exploration_case() {
  return TestCase{"explore", explore, false};
}

}  // namespace hook_chain::explore
