// Runs a drawn day against the tool in a sandbox home of its own, judging
// every step against the model, and stops at the first broken promise. A
// step's commands started at once run on threads of their own; everything
// else runs on the calling thread, whose case record holds the commands.
// The home is removed when the day ends, however it ends. Thread-safe:
// each call has its own home and model.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "explore/day.h"
#include "model/promises.h"

namespace hook_chain::explore {

struct DayOutcome {
  std::optional<model::Violation> violation;
  size_t failed_step = 0;  // index into the day's steps, when violated
  size_t commands = 0;     // tool commands started, quiet points included
  size_t waiting = 0;      // messages waiting when the day ended or broke
};

DayOutcome run_day(const Day& day);

}  // namespace hook_chain::explore
