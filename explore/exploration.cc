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
#include "explore/day.h"
#include "explore/day_stats.h"
#include "explore/describe.h"
#include "explore/kept_days.h"
#include "explore/replay_script.h"
#include "explore/run_day.h"
#include "explore/shrink.h"
#include "model/promise_sources.h"
#include "records/case_notes.h"
#include "records/case_record.h"
#include "runner/assertions.h"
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

Day day_from(const std::vector<uint64_t>& choices) {
  ChoiceStream stream(0, choices, /*prefix_only=*/true);
  return draw_day(stream);
}

// Where the day drew whether each step of commands at once runs at once.
std::vector<size_t> at_once_choices(const std::vector<uint64_t>& choices) {
  std::vector<size_t> at;
  for (const Step& s : day_from(choices).steps)
    if (s.kind == StepKind::kTogether && s.at_once) at.push_back(s.at_once_choice);
  return at;
}

bool has_steps_at_once(const Day& day, size_t last) {
  for (size_t i = 0; i <= last && i < day.steps.size(); ++i)
    if (day.steps[i].kind == StepKind::kTogether && day.steps[i].at_once) return true;
  return false;
}

// The record with each step the day drew in turn at its plainest: every
// number it reads 0 but its choice to go on and its kind (the first
// registration has neither), and the numbers it no longer reads dropped, so
// the steps after it read what they read before.
std::vector<std::vector<uint64_t>> plainest_steps(const std::vector<uint64_t>& choices) {
  const Day day = day_from(choices);
  std::vector<std::vector<uint64_t>> out;
  // The closing quiet point reads nothing.
  for (size_t i = 0; i + 1 < day.steps.size(); ++i) {
    const Step& s = day.steps[i];
    const size_t end = std::min(s.choices_end, choices.size());
    const size_t kept = std::min(s.choices_begin + (i == 0 ? 0 : 2), end);
    // Zeros enough for any step at its plainest, which reads a few numbers
    // per agent or text it still has.
    const size_t zeros = end - kept + 64;
    std::vector<uint64_t> plain(choices.begin(), choices.begin() + static_cast<long>(kept));
    plain.resize(kept + zeros, 0);
    plain.insert(plain.end(), choices.begin() + static_cast<long>(end), choices.end());
    const size_t plain_end = day_from(plain).steps[i].choices_end;
    if (plain_end > kept + zeros) {
      out.push_back(choices);
      continue;
    }
    plain.erase(plain.begin() + static_cast<long>(plain_end),
                plain.begin() + static_cast<long>(kept + zeros));
    out.push_back(std::move(plain));
  }
  return out;
}

// `choices` cut after step `last` of `day`, drawn from them, with the
// day's close kept: a choice to stop, then what the closing quiet point
// drew (where QET_HOME is), so the cut day runs in the same place.
std::vector<uint64_t> cut_after(std::vector<uint64_t> choices, const Day& day, size_t last) {
  const Step& close = day.steps.back();
  // A record may end before its close (drawing read zeros past it).
  const size_t end = std::min(close.choices_end, choices.size());
  const size_t begin = std::min(close.choices_begin, end);
  if (last + 1 >= day.steps.size()) {
    choices.resize(end);
    return choices;
  }
  const std::vector<uint64_t> closing(choices.begin() + static_cast<long>(begin),
                                      choices.begin() + static_cast<long>(end));
  choices.resize(day.steps[last].choices_end);
  choices.push_back(0);  // no more steps
  choices.insert(choices.end(), closing.begin(), closing.end());
  return choices;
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

// Shrinks, confirms and reports a broken promise, and keeps the day in the
// memory; never returns. A day replayed from the memory (`kept`) is shown as
// it was kept, already shrunk.
[[noreturn]] void report(uint64_t seed, uint64_t day_index, std::vector<uint64_t> choices,
                         const DayOutcome& found, Clock::duration found_after, size_t commands,
                         KeptDay* kept = nullptr) {
  std::string promise = found.violation->promise;
  // The failing step ends the day: nothing after it is needed.
  const Day original = day_from(choices);
  choices = cut_after(std::move(choices), original, found.failed_step);
  const std::vector<uint64_t> as_found = choices;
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
    if (o.violation) {
      promise = o.violation->promise;
      choices = std::move(one_by_one);
      const Day one_by_one_day = day_from(choices);
      failed_before_close = o.failed_step + 1 < one_by_one_day.steps.size();
      choices = cut_after(std::move(choices), one_by_one_day, o.failed_step);
    }
  }

  const auto shrink_start = Clock::now();
  Shrinking how;
  // Candidates run on every job, each in a home of its own.
  how.jobs = std::max(1u, g_settings.jobs);
  std::mutex shortest_lock;
  size_t shortest = day_from(choices).steps.size();
  how.progress = [&](const std::vector<uint64_t>&, size_t tries) {
    std::lock_guard guard(shortest_lock);
    live_progress("seed " + std::to_string(seed) + ": broke \"" + promise +
                  "\"; shrinking the day, " + std::to_string(shortest) + " steps after " +
                  std::to_string(tries) + " tries on " + std::to_string(how.jobs) + " job(s)");
  };
  // A day with commands at once may fail only now and then: such a
  // candidate counts as passing only after three clean runs.
  how.still_fails = [&](const std::vector<uint64_t>& candidate) {
    const Day day = day_from(candidate);
    const unsigned tries = has_steps_at_once(day, day.steps.size()) ? 3 : 1;
    for (unsigned i = 0; i < tries; ++i) {
      const DayOutcome o = run_quietly(candidate);
      if (o.violation && o.violation->promise == promise) {
        std::lock_guard guard(shortest_lock);
        shortest = std::min(shortest, day.steps.size());
        return true;
      }
    }
    return false;
  };
  // The steps shrinking may cut: the first registration and the closing
  // quiet point stay, and so does the failing step (a day without it rarely
  // fails the same way).
  const size_t kept_at_end = failed_before_close ? 2 : 1;
  auto cuttable = [kept_at_end](const std::vector<uint64_t>& candidate) {
    std::vector<Step> steps = day_from(candidate).steps;
    steps.erase(steps.end() - static_cast<long>(std::min(kept_at_end, steps.size() - 1)),
                steps.end());
    steps.erase(steps.begin());
    return steps;
  };
  how.steps = [cuttable](const std::vector<uint64_t>& candidate) {
    std::vector<std::pair<size_t, size_t>> ranges;
    for (const Step& s : cuttable(candidate)) ranges.emplace_back(s.choices_begin, s.choices_end);
    return ranges;
  };
  how.cast = [cuttable](const std::vector<uint64_t>& candidate) {
    std::vector<bool> cast;
    for (const Step& s : cuttable(candidate))
      cast.push_back(s.kind == StepKind::kRegister || s.kind == StepKind::kMoveSession);
    return cast;
  };
  how.zero_first = at_once_choices;
  how.lower_first = [cuttable](const std::vector<uint64_t>& candidate) {
    // Each step drawn after the first opens with the choice to go on, then
    // the choice of its kind (after a move, whether the moved-to agent's
    // check comes now: lowered, the step's kind is drawn instead).
    std::vector<size_t> kinds;
    for (const Step& s : cuttable(candidate)) kinds.push_back(s.choices_begin + 1);
    return kinds;
  };
  how.plainest = plainest_steps;
  how.used = [](const std::vector<uint64_t>& candidate) {
    return day_from(candidate).steps.back().choices_end;
  };
  how.deadline = shrink_start + std::chrono::milliseconds(
                                    static_cast<long long>(g_settings.shrink_seconds * 1000));
  Shrunk shrunk = kept ? Shrunk{choices, 0} : shrink(choices, how);
  const auto shrink_time = Clock::now() - shrink_start;

  // Confirm: once for a day run one command at a time. A day with commands
  // at once ten times, and while it has not failed again, up to thirty: a
  // race shrinking kept after one failure in three tries may show one time
  // in ten. The report says how often it failed, with the commands of the
  // first run that did.
  Day day = day_from(shrunk.choices);
  const bool at_once = has_steps_at_once(day, day.steps.size());
  const unsigned least = at_once ? 10 : 1, most = at_once ? 30 : 1;
  unsigned failed = 0, runs = 0;
  DayOutcome last;
  CaseRecord shown;
  take_case_record();
  while (runs < most && (runs < least || failed == 0)) {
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
  for (CommandRecord& command : shown.commands) record_command(std::move(command));
  for (KeptSandbox& kept : shown.kept_sandboxes)
    record_kept_sandbox(std::move(kept.from), std::move(kept.to));
  const bool lost = failed == 0;
  bool found_again = false;
  if (lost) {
    // Shrinking lost it: show the day as it was found, run once more.
    take_case_record();
    day = day_from(as_found);
    last = run_day(day);
    found_again = last.violation && last.violation->promise == found.violation->promise;
    if (!last.violation) last = found;
  }
  const model::Violation& v = *(last.violation ? last.violation : found.violation);
  const size_t last_step = last.violation ? last.failed_step : found.failed_step;

  std::string text = "exploration broke a promise: " + v.promise + "\n  expected: " + v.expected +
                     "\n  the tool: " + v.seen + "\n";
  if (const auto source = model::promise_source(v.promise); !source.empty())
    text += "  the promise: " + std::string(source) + "\n";
  const std::string day_number = std::to_string(day_index + 1);
  text += "seed " + std::to_string(seed) + ", day " + day_number +
          " (hook_chain --explore N --explore-seed " + std::to_string(seed) + " --explore-day " +
          day_number + " draws it first), ";
  const std::string found_text = "found after " + seconds_text(found_after) + " and " +
                                 std::to_string(commands) + " commands on " +
                                 std::to_string(std::max(1u, g_settings.jobs)) + " job(s); ";
  if (kept)
    text += "a day kept from an earlier run and replayed before any new one; the kept day failed " +
            std::to_string(failed) + " of " + std::to_string(runs) + " confirming run(s)\n";
  else if (lost)
    text += found_text + "the shrunk day failed none of " + std::to_string(runs) +
            " confirming run(s), so the day is shown as found; run once more, it " +
            (found_again ? "failed again\n" : "did not fail (seen once: still a failure)\n");
  else
    text += found_text + "shrunk from " + std::to_string(found.failed_step + 1) + " to " +
            std::to_string(last_step + 1) + " steps in " + seconds_text(shrink_time) + " (" +
            std::to_string(shrunk.attempts) + " tries); the shown day failed " +
            std::to_string(failed) + " of " + std::to_string(runs) + " confirming run(s)\n";
  const std::string steps = describe_steps(day, last_step);
  text += "steps (the last broke the promise):\n" + steps;
  if (!g_settings.memory.empty()) {
    try {
      if (kept) {
        kept_day_failed(*kept);
      } else {
        // Its steps as the whole shrunk day reads, the way a replay compares them.
        const Day shrunk_day = day_from(shrunk.choices);
        KeptDay day_kept{seed,           day_index + 1,
                         promise,        as_found,
                         shrunk.choices, describe_steps(shrunk_day, shrunk_day.steps.size() - 1)};
        keep_day(g_settings.memory, day_kept);
      }
    } catch (const std::exception& error) {
      add_case_summary(std::string("the day could not be kept: ") + error.what());
    }
  }
  try {
    text += "replay script: " + write_replay_script(day, last_step, seed, QUARV_BIN).string() +
            " (POSIX shell; it rebuilds the home, runs the steps and prints what each command did)";
  } catch (const std::exception& error) {
    text += std::string("replay script not written: ") + error.what();
  }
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
  size_t failing = 0, dropped = 0, redrawn = 0, commands = 0;
  for (KeptDay& k : kept.days) {
    const Day day = day_from(k.shrunk);
    // Recorded choices always draw a day; after a change to the generator
    // it may be another day than the one kept, which is replayed all the same.
    if (describe_steps(day, day.steps.size() - 1) != k.steps) ++redrawn;
    DayOutcome o = run_quietly(k.shrunk);
    commands += o.commands;
    if (o.violation) {
      if (++failing == 1) {
        first = &k;
        first_outcome = std::move(o);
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
    report(first->seed, first->day - 1, first->shrunk, first_outcome, Clock::now() - start,
           commands, first);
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
      const Day day = draw_day(stream);
      DayOutcome outcome = run_day(day, /*keep_commands=*/false, end, &search.stop);
      take_case_record();
      drawn.count(day, outcome.steps_run);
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
    report(seed, *search.found_index, search.found_choices, search.found, search.found_after,
           search.found_commands);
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
