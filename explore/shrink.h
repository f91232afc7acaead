// Shrinks a failing record of choices (choices.h) to a smaller one that
// still fails the same way. Each try runs the tool for a whole day, so the
// search spends its tries where they pay, larger edits before smaller ones:
// first the day cut down to its cast and the last few other steps, then the
// numbers `zero_first` names set to 0; then, until they give no more,
// stretches of steps cut out (halves, quarters, ... single steps), each step
// at its plainest, each step's kind lowered; then the numbers of each step,
// from the last step: all of them from some point on set to 0 at once,
// blocks of those before it (halves, quarters, ... down to a sixteenth),
// then each of its first 32 numbers to 0, else halved for as long as that
// fails.
// When the numbers gave, the steps are cut and made plainer again, and when
// that gives, the numbers go again. A candidate counts only if it fails
// again when run, and one that passed is not run again.
//
// With `jobs` above 1, the candidates a pass would try next run that many at
// once, and the first of them in the pass's order that fails is taken, as
// if they had run one by one: with a `still_fails` that answers the same
// for the same record, the shrunk record is the same for any number of jobs.
// shrink() itself is called from one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace hook_chain::explore {

using Spans = std::vector<std::pair<size_t, size_t>>;

struct Shrinking {
  // Whether the record still fails the same way (runs the tool). With
  // `jobs` above 1 it is called from that many threads at once.
  std::function<bool(const std::vector<uint64_t>&)> still_fails;
  unsigned jobs = 1;
  // Called before each batch of tries, if set, with the record so far and
  // the tries made, on shrink()'s own thread.
  std::function<void(const std::vector<uint64_t>&, size_t)> progress;
  // The [begin, end) ranges of the steps that may be cut out, in order.
  std::function<Spans(const std::vector<uint64_t>&)> steps;
  // Which of the `steps` ranges make the day's cast (who is registered,
  // under which session), if set. A long day is first tried as its cast and
  // only its last 0, 1, 2, 4 ... other steps: most faults need a few steps
  // before the failing one, and each try of a long day runs for seconds.
  std::function<std::vector<bool>(const std::vector<uint64_t>&)> cast;
  // Numbers to try at 0 before anything else, if set: those whose 0 makes a
  // day deterministic, after which each try needs one run, not several.
  std::function<std::vector<size_t>(const std::vector<uint64_t>&)> zero_first;
  // Numbers to lower before the others, if set, listed in record order:
  // what kind each step is. A plainer step often lets steps around it be
  // cut.
  std::function<std::vector<size_t>(const std::vector<uint64_t>&)> lower_first;
  // The record with each step in turn at its plainest, if set: entry i has
  // step i so and the rest as they were (an entry equal to the record: that
  // step is as plain as it gets). A crowd of agents or a busy hour is
  // hundreds of numbers, and most faults need none of them: one try.
  std::function<std::vector<std::vector<uint64_t>>(const std::vector<uint64_t>&)> plainest;
  // The numbers of each step that may be lowered, as [begin, end) ranges in
  // record order, if set (else the whole record is one).
  std::function<Spans(const std::vector<uint64_t>&)> spans;
  // The record with the numbers of span `span` replaced by `numbers`, if
  // set: a step whose count went down reads fewer numbers, and those it
  // leaves must not become the next step's. Unset, they are put in place.
  std::function<std::vector<uint64_t>(const std::vector<uint64_t>&, size_t span,
                                      std::vector<uint64_t> numbers)>
      with_span;
  // How many numbers of the record the day reads, if set. A step made
  // plainer can end the day sooner, or leave numbers no step reads; kept,
  // each would cost a try that changes nothing.
  std::function<size_t(const std::vector<uint64_t>&)> used;
  std::chrono::steady_clock::time_point deadline;
  // Whether to give up now (the run is being interrupted), if set: the
  // smallest record so far is returned after the tries under way end.
  std::function<bool()> stopped;
};

struct Shrunk {
  std::vector<uint64_t> choices;
  size_t attempts = 0;
  // The tries of each kind of edit, in the order they were first made:
  // "cutting steps", "plainer steps", "lower kinds", "zeroed blocks",
  // "lowered numbers".
  std::vector<std::pair<std::string, size_t>> tries_by_pass;
  bool cut_short = false;  // the deadline or `stopped` ended it
};

Shrunk shrink(std::vector<uint64_t> choices, const Shrinking& how);

}  // namespace hook_chain::explore
