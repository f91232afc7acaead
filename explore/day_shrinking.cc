#include "explore/day_shrinking.h"

#include <algorithm>

namespace hook_chain::explore {

Day day_from(const std::vector<uint64_t>& choices) {
  ChoiceStream stream(0, choices, /*prefix_only=*/true);
  return draw_day(stream);
}

std::vector<size_t> at_once_choices(const std::vector<uint64_t>& choices) {
  std::vector<size_t> at;
  for (const Step& s : day_from(choices).steps)
    if (s.kind == StepKind::kTogether && s.at_once) at.push_back(s.at_once_choice);
  return at;
}

bool has_steps_at_once(const Day& day, size_t last) {
  for (size_t i = 0; i <= last && i < day.steps.size(); ++i)
    if (day.steps[i].kind == StepKind::kTogether && day.steps[i].at_once) return true;
  return false;
}

std::vector<uint64_t> cut_after(std::vector<uint64_t> choices, const Day& day, size_t last) {
  const Step& close = day.steps.back();
  // A record may end before its close (drawing read zeros past it).
  const size_t end = std::min(close.choices_end, choices.size());
  const size_t begin = std::min(close.choices_begin, end);
  if (last + 1 >= day.steps.size()) {
    choices.resize(end);
    return choices;
  }
  const std::vector<uint64_t> closing(choices.begin() + static_cast<long>(begin),
                                      choices.begin() + static_cast<long>(end));
  choices.resize(day.steps[last].choices_end);
  choices.push_back(0);  // no more steps
  choices.insert(choices.end(), closing.begin(), closing.end());
  return choices;
}

std::pair<size_t, size_t> lowerable(const Day& day, size_t i) {
  const std::vector<Step>& steps = day.steps;
  const size_t close = steps.size() - 1;
  // The first registration has no choice to go on nor a kind, the close
  // only what it drew. What the day leans on, drawn after the first step,
  // is left as it is: it weighs the kind of every later step, and lowered
  // it would draw other kinds from the same numbers.
  if (i == 0 || i == close) return {steps[i].choices_begin, steps[i].choices_end};
  return {std::min(steps[i].choices_begin + 2, steps[i].choices_end), steps[i].choices_end};
}

namespace {

// with_step_numbers for `day`, the day `choices` draw.
std::vector<uint64_t> with_numbers(const std::vector<uint64_t>& choices, const Day& day, size_t i,
                                   const std::vector<uint64_t>& numbers) {
  auto [begin, end] = lowerable(day, i);
  end = std::min(end, choices.size());
  begin = std::min(begin, end);
  // Zeros after the new numbers, enough for the step to read what it reads
  // now, then the steps after it as they were; the zeros it did not read go.
  const size_t zeros_at = begin + numbers.size();
  const size_t rest_at = zeros_at + numbers.size() + 64;
  std::vector<uint64_t> out(choices.begin(), choices.begin() + static_cast<long>(begin));
  out.insert(out.end(), numbers.begin(), numbers.end());
  out.resize(rest_at, 0);
  out.insert(out.end(), choices.begin() + static_cast<long>(end), choices.end());
  const Day redrawn = day_from(out);
  const size_t read_to = i < redrawn.steps.size() ? lowerable(redrawn, i).second : rest_at + 1;
  if (read_to > rest_at) {
    // It reads past the zeros too: no way to keep the steps after it as
    // they were, so the numbers go in place as they are.
    out.assign(choices.begin(), choices.begin() + static_cast<long>(begin));
    out.insert(out.end(), numbers.begin(), numbers.end());
    out.insert(out.end(), choices.begin() + static_cast<long>(end), choices.end());
    return out;
  }
  out.erase(out.begin() + static_cast<long>(std::max(read_to, begin)),
            out.begin() + static_cast<long>(rest_at));
  return out;
}

// The record with each step but the close in turn at its plainest: every
// number it may lower at 0.
std::vector<std::vector<uint64_t>> plainest_steps(const std::vector<uint64_t>& choices) {
  const Day day = day_from(choices);
  std::vector<std::vector<uint64_t>> out;
  for (size_t i = 0; i + 1 < day.steps.size(); ++i) {
    const auto [begin, end] = lowerable(day, i);
    const size_t last = std::min(end, choices.size());
    const size_t numbers = last - std::min(begin, last);
    out.push_back(with_numbers(choices, day, i, std::vector<uint64_t>(numbers, 0)));
  }
  return out;
}

}  // namespace

std::vector<uint64_t> with_step_numbers(const std::vector<uint64_t>& choices, size_t i,
                                        std::vector<uint64_t> numbers) {
  return with_numbers(choices, day_from(choices), i, numbers);
}

void set_day_edits(Shrinking& how, size_t kept_before_close) {
  const size_t kept_at_end = kept_before_close + 1;
  auto cuttable = [kept_at_end](const std::vector<uint64_t>& candidate) {
    std::vector<Step> steps = day_from(candidate).steps;
    steps.erase(steps.end() - static_cast<long>(std::min(kept_at_end, steps.size() - 1)),
                steps.end());
    steps.erase(steps.begin());
    return steps;
  };
  how.steps = [cuttable](const std::vector<uint64_t>& candidate) {
    Spans ranges;
    for (const Step& s : cuttable(candidate)) ranges.emplace_back(s.choices_begin, s.choices_end);
    return ranges;
  };
  how.cast = [cuttable](const std::vector<uint64_t>& candidate) {
    std::vector<bool> cast;
    for (const Step& s : cuttable(candidate))
      cast.push_back(s.kind == StepKind::kRegister || s.kind == StepKind::kMoveSession);
    return cast;
  };
  how.zero_first = at_once_choices;
  how.lower_first = [cuttable](const std::vector<uint64_t>& candidate) {
    // Each step drawn after the first opens with the choice to go on, then
    // the choice of its kind (after a move, whether the moved-to agent's
    // check comes now: lowered, the step's kind is drawn instead).
    std::vector<size_t> kinds;
    for (const Step& s : cuttable(candidate)) kinds.push_back(s.choices_begin + 1);
    return kinds;
  };
  how.plainest = plainest_steps;
  how.spans = [](const std::vector<uint64_t>& candidate) {
    const Day day = day_from(candidate);
    Spans spans;
    for (size_t i = 0; i < day.steps.size(); ++i) spans.push_back(lowerable(day, i));
    return spans;
  };
  how.with_span = with_step_numbers;
  how.used = [](const std::vector<uint64_t>& candidate) {
    return day_from(candidate).steps.back().choices_end;
  };
}

}  // namespace hook_chain::explore
