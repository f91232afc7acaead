#include "explore/choices.h"

namespace hook_chain::explore {

ChoiceStream::ChoiceStream(uint64_t seed, std::vector<uint64_t> prefix, bool prefix_only)
    : random_(seed), prefix_(std::move(prefix)), prefix_only_(prefix_only) {}

uint64_t ChoiceStream::next() {
  const size_t at = record_.size();
  uint64_t value = at < prefix_.size() ? prefix_[at] : prefix_only_ ? 0 : random_();
  record_.push_back(value);
  return value;
}

uint64_t ChoiceStream::below(uint64_t bound) {
  const uint64_t value = bound <= 1 ? 0 : next() % bound;
  // Recorded as used, so that shrinking works on meaningful numbers.
  if (bound <= 1)
    record_.push_back(0);
  else
    record_.back() = value;
  return value;
}

bool ChoiceStream::chance(unsigned percent) {
  // 0 is "no": a shrunk stream says no to every special case.
  return below(100) >= 100 - percent;
}

uint64_t ChoiceStream::raw() {
  return next();
}

}  // namespace hook_chain::explore
