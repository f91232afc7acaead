// Exploration: days of use drawn at random, each run against the tool and
// judged step by step against the model of its promises, until the time
// given runs out or a promise breaks. A broken promise is shrunk to the
// shortest day that still breaks it, run again to confirm, and reported
// like a failed case: the promise, the numbered steps, the seed, and a shell
// script that replays them. It runs as the runner's case "explore".
//
// Days are numbered from 1 in the order a run draws them from its seed;
// `jobs` threads each take the next number and run that day in a home of
// its own, so a seed draws the same days however many jobs run them, and a
// report's seed and day number repeat a failure alone (`first_day`). The
// first broken promise stops the other jobs; shrinking then runs its
// candidates on every job (shrink.h), with the same result as on one.
//
// With a memory folder, every day that broke a promise is kept there
// (kept_days.h), and the next exploration replays the kept days before it
// draws new ones; what it replayed is said in the case's summary lines, as
// is what the run drew.
//
// set_exploration is called once by the program before any thread starts
// (it sets how the C library hands memory back).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "runner/test_case.h"

namespace hook_chain::explore {

struct Settings {
  double seconds = 0;            // 0: no exploration
  std::optional<uint64_t> seed;  // drawn at random when absent
  double shrink_seconds = 120;   // the bound on shrinking
  unsigned jobs = 1;             // days explored at once
  uint64_t first_day = 1;        // the number of the first day drawn
  std::filesystem::path memory;  // where failing days are kept; empty: nowhere
  bool forget = false;           // drop every kept day before exploring
};

void set_exploration(const Settings& settings);

// The case the runner runs after the selected ones when seconds > 0.
TestCase exploration_case();

}  // namespace hook_chain::explore
