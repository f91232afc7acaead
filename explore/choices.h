// The stream of choices a day is drawn from. Generation asks for numbers;
// the stream hands out the recorded ones first and fresh random ones after
// them, and records everything it hands out. Shrinking edits the record, not
// the day: any edited record still draws a valid day, and smaller numbers
// draw simpler things (fewer steps, shorter texts, plainer forms), so
// replacing a number by a smaller one, or cutting a stretch out, simplifies.
// Not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "explore/inputs.h"

namespace hook_chain::explore {

class ChoiceStream {
 public:
  // Fresh choices from `seed` after the recorded `prefix` runs out. With
  // `prefix_only`, choices past the prefix are 0 (the simplest), as
  // shrinking needs them.
  explicit ChoiceStream(uint64_t seed, std::vector<uint64_t> prefix = {}, bool prefix_only = false);

  // A number in [0, bound); bound 0 or 1 gives 0.
  uint64_t below(uint64_t bound);
  // True with about `percent` in 100; 0 when shrunk to 0.
  bool chance(unsigned percent);
  // A raw 64-bit value, for seeding a text's content.
  uint64_t raw();

  // One of `category`'s choices (its place among them) by the table's
  // weights, or by `weights`, one for each choice. A choice this build
  // cannot draw has no weight. A choice wanted (below) that is, or leads
  // to, one of `category`'s is taken instead, and recorded as the number
  // that draws it: the record alone draws the day again.
  size_t pick(Category category);
  size_t pick(Category category, std::span<const unsigned> weights);
  // True with about `percent` in 100; on a day given choices to draw, true
  // while a step has one to draw, and after that with 90 in 100 whatever
  // `percent` says: a scheduled day is its share of the table and about
  // ten steps more.
  bool go_on(unsigned percent);
  // Choices to draw as soon as the day can: the schedule that brings every
  // choice into a run's first days. Each leads the picks of its way (the
  // step it needs, then itself) a few times at most, as a step may turn out
  // unable to take it.
  void want(std::vector<Input> inputs);
  bool wants_more() const { return !wanted_.empty(); }
  // The last pick could not be made here (a text to send again on a day
  // that sent none): it is not counted, and a wanted one is wanted again.
  void not_taken();
  // Every pick so far: where in the record, and the choice.
  const std::vector<std::pair<size_t, Input>>& picks() const { return picks_; }

  const std::vector<uint64_t>& record() const { return record_; }
  // Where the next choice will be recorded.
  size_t position() const { return record_.size(); }

 private:
  uint64_t next();
  std::mt19937_64 random_;
  std::vector<uint64_t> prefix_;
  bool prefix_only_;
  std::vector<uint64_t> record_;
  struct Wanted {
    Input input;
    unsigned tries;
  };
  std::vector<Wanted> wanted_;
  std::vector<std::pair<size_t, Input>> picks_;
  std::optional<Wanted> last_wanted_;  // the wanted choice the last pick took
  bool scheduled_ = false;             // given choices to draw
};

}  // namespace hook_chain::explore
