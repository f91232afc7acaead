// Exploration: days of use drawn at random, each run against the tool and
// judged step by step against the model of its promises, until the time
// given runs out or a promise breaks. A broken promise is shrunk to the
// shortest day that still breaks it, run again to confirm, and reported
// like a failed case: the promise, the numbered steps, the seed, and a shell
// script that replays them. It runs as the runner's case "explore".
//
// set_exploration is called once by the program before any thread starts
// (it sets how the C library hands memory back);
// exploration itself runs on one thread (plus the threads of steps that
// start commands at once).
#pragma once

#include <cstdint>
#include <optional>

#include "runner/test_case.h"

namespace hook_chain::explore {

struct Settings {
  double seconds = 0;            // 0: no exploration
  std::optional<uint64_t> seed;  // drawn at random when absent
  double shrink_seconds = 120;   // the bound on shrinking
};

void set_exploration(const Settings& settings);

// The case the runner runs after the selected ones when seconds > 0.
TestCase exploration_case();

}  // namespace hook_chain::explore
