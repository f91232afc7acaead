// The stream of choices a day is drawn from. Generation asks for numbers;
// the stream hands out the recorded ones first and fresh random ones after
// them, and records everything it hands out. Shrinking edits the record, not
// the day: any edited record still draws a valid day, and smaller numbers
// draw simpler things (fewer steps, shorter texts, plainer forms), so
// replacing a number by a smaller one, or cutting a stretch out, simplifies.
// Not thread-safe.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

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

  const std::vector<uint64_t>& record() const { return record_; }
  // Where the next choice will be recorded.
  size_t position() const { return record_.size(); }

 private:
  uint64_t next();
  std::mt19937_64 random_;
  std::vector<uint64_t> prefix_;
  bool prefix_only_;
  std::vector<uint64_t> record_;
};

}  // namespace hook_chain::explore
