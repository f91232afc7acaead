// Shrinks a failing record of choices (choices.h) to a smaller one that
// still fails the same way: the numbers `zero_first` names set to 0 one by
// one, then whole steps cut out, in halves, quarters and so on down to
// single steps, then each remaining number lowered
// towards 0 (shorter texts, fewer agents, plainer forms, steps that ran at
// once run one by one). A candidate counts only if it fails again when run.
// Not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace hook_chain::explore {

struct Shrinking {
  // Whether the record still fails the same way (runs the tool).
  std::function<bool(const std::vector<uint64_t>&)> still_fails;
  // The [begin, end) ranges of the steps that may be cut out, in order.
  std::function<std::vector<std::pair<size_t, size_t>>(const std::vector<uint64_t>&)> steps;
  // Numbers to try at 0 before anything else, if set: those whose 0 makes a
  // day deterministic, after which each try needs one run, not several.
  std::function<std::vector<size_t>(const std::vector<uint64_t>&)> zero_first;
  std::chrono::steady_clock::time_point deadline;
};

struct Shrunk {
  std::vector<uint64_t> choices;
  size_t attempts = 0;
};

Shrunk shrink(std::vector<uint64_t> choices, const Shrinking& how);

}  // namespace hook_chain::explore
