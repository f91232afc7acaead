#include "explore/choices.h"

#include <algorithm>
#include <optional>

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

size_t ChoiceStream::pick(Category category) {
  std::vector<unsigned> weights;
  const Input first = first_input(category);
  for (size_t i = 0; i < choice_count(category); ++i)
    weights.push_back(input_table()[first + i].weight);
  return pick(category, weights);
}

size_t ChoiceStream::pick(Category category, std::span<const unsigned> weights) {
  const Input first = first_input(category);
  const size_t count = choice_count(category);
  std::vector<unsigned> usable(count, 0);
  uint64_t total = 0;
  for (size_t i = 0; i < count && i < weights.size(); ++i) {
    usable[i] = drawable(static_cast<Input>(first + i)) ? weights[i] : 0;
    total += usable[i];
  }
  // The wanted choice whose way passes through this category, if any.
  std::optional<size_t> forced;
  for (auto it = wanted_.begin(); it != wanted_.end() && !forced;) {
    Input on_way = it->input;
    while (on_way != kNoInput && input_table()[on_way].category != category)
      on_way = needed_first(on_way);
    if (on_way == kNoInput || usable[on_way - first] == 0) {
      ++it;
      continue;
    }
    forced = on_way - first;
    // Its last try: it is given up whether or not the step takes it.
    if (on_way != it->input && --it->tries == 0) it = wanted_.erase(it);
  }
  uint64_t value = below(total);
  size_t chosen = 0;
  if (forced) {
    chosen = *forced;
    value = 0;
    for (size_t i = 0; i < chosen; ++i) value += usable[i];
    record_.back() = value;
  } else {
    while (chosen + 1 < count && value >= usable[chosen]) value -= usable[chosen++];
  }
  const Input input = static_cast<Input>(first + chosen);
  last_wanted_.reset();
  for (const Wanted& w : wanted_)
    if (w.input == input) last_wanted_ = w;
  std::erase_if(wanted_, [input](const Wanted& w) { return w.input == input; });
  picks_.emplace_back(record_.size() - 1, input);
  return chosen;
}

void ChoiceStream::not_taken() {
  if (picks_.empty()) return;
  picks_.pop_back();
  if (last_wanted_ && --last_wanted_->tries > 0) wanted_.push_back(*last_wanted_);
  last_wanted_.reset();
}

bool ChoiceStream::go_on(unsigned percent) {
  const bool yes = chance(percent);
  // Only a choice some step draws keeps the day going: the host's are
  // drawn once the steps are.
  const bool step_wanted = std::any_of(wanted_.begin(), wanted_.end(), [](const Wanted& w) {
    Input on_way = w.input;
    while (on_way != kNoInput && input_table()[on_way].category != Category::kStep)
      on_way = needed_first(on_way);
    return on_way != kNoInput;
  });
  if (step_wanted) {
    record_.back() = 99;
    return true;
  }
  // A day given choices to draw goes on for about ten steps once it drew
  // them, so that what it drew meets the rest of a day (a host's locale, a
  // text that needs it), and ends: the schedule's days are short, so that
  // the first few hundred commands hold them all. The decision is written
  // as the number that makes it under any percent.
  if (scheduled_) {
    const bool more = record_.back() >= 10;
    record_.back() = more ? 99 : 0;
    return more;
  }
  return yes;
}

void ChoiceStream::want(std::vector<Input> inputs) {
  scheduled_ = scheduled_ || !inputs.empty();
  for (Input input : inputs) wanted_.push_back({input, 8});
}

}  // namespace hook_chain::explore
