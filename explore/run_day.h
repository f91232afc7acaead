// Runs a drawn day against the tool in a sandbox home of its own, judging
// every step against the model, and stops at the first broken promise. A
// step's commands started at once run on threads of their own, everything
// else on the calling thread; the calling thread's case record holds the
// commands of both (all of them, or only the last step's: see run_day).
// The home is removed when the day ends, however it ends. Thread-safe:
// each call has its own home and model.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "explore/day.h"
#include "model/promises.h"

namespace hook_chain::explore {

struct DayOutcome {
  std::optional<model::Violation> violation;
  size_t failed_step = 0;  // index into the day's steps, when violated
  size_t commands = 0;     // tool commands started, quiet points included
  size_t waiting = 0;      // the most messages waiting at once
  size_t steps_run = 0;    // steps started (fewer than the day's when stopped early)
  // With keep_commands: how many commands the case record held when each
  // step had been judged, so the record can be split by step.
  std::vector<size_t> step_ends;
};

// With `keep_commands` false, the commands of each step are dropped from the
// case record as soon as the step is judged: a long day of big texts would
// otherwise hold every input and output until it ends. With `stop_at`, the
// day ends before the first step after its first that would start later,
// its quiet point left out: a run's seconds are its user's. With `cancel`,
// likewise once it is set (another job found a broken promise).
DayOutcome run_day(const Day& day, bool keep_commands = true,
                   std::optional<std::chrono::steady_clock::time_point> stop_at = std::nullopt,
                   const std::atomic<bool>* cancel = nullptr);

}  // namespace hook_chain::explore
