// Which choices of the input table each of a run's first days draws on
// purpose, so that every one of them comes up within the first few hundred
// commands whatever the seed: a check of a slow tool sees no more. Each day
// is given a share of the table, in an order the seed shuffles (no two of
// one host's ways on one day, as a day has one host); the days after them,
// and the rest of each scheduled day, draw freely. Thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "explore/inputs.h"

namespace hook_chain::explore {

std::vector<Input> early_choices(uint64_t seed, uint64_t index);

}  // namespace hook_chain::explore
