#include "explore/shrink.h"

#include <algorithm>
#include <unordered_set>

namespace hook_chain::explore {
namespace {

// `choices` without the steps [first, first + count) of `ranges`.
std::vector<uint64_t> without(const std::vector<uint64_t>& choices,
                              const std::vector<std::pair<size_t, size_t>>& ranges, size_t first,
                              size_t count) {
  // Ranges may reach past the record: drawing went on with zeros there.
  const size_t begin = std::min(ranges[first].first, choices.size());
  const size_t end = std::min(ranges[first + count - 1].second, choices.size());
  std::vector<uint64_t> out(choices.begin(), choices.begin() + static_cast<long>(begin));
  out.insert(out.end(), choices.begin() + static_cast<long>(end), choices.end());
  return out;
}

// `choices` without the ranges (in order, not overlapping) whose `cut` flag
// is set.
std::vector<uint64_t> without(const std::vector<uint64_t>& choices,
                              const std::vector<std::pair<size_t, size_t>>& ranges,
                              const std::vector<bool>& cut) {
  std::vector<uint64_t> out;
  size_t from = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (!cut[i]) continue;
    const size_t begin = std::clamp(ranges[i].first, from, choices.size());
    out.insert(out.end(), choices.begin() + static_cast<long>(from),
               choices.begin() + static_cast<long>(begin));
    from = std::clamp(ranges[i].second, begin, choices.size());
  }
  out.insert(out.end(), choices.begin() + static_cast<long>(from), choices.end());
  return out;
}

uint64_t hash_of(const std::vector<uint64_t>& choices) {
  uint64_t h = 0xCBF29CE484222325ull ^ choices.size();
  for (uint64_t v : choices) h = (h ^ v) * 0x100000001B3ull;
  return h;
}

}  // namespace

Shrunk shrink(std::vector<uint64_t> choices, const Shrinking& how) {
  Shrunk result;
  auto out_of_time = [&] { return std::chrono::steady_clock::now() >= how.deadline; };
  auto trim = [&] {
    if (how.used) choices.resize(std::min(choices.size(), how.used(choices)));
  };
  trim();
  // How many steps `choices` has; drawing it again for each candidate would
  // draw its texts of megabytes again.
  size_t steps_now = how.steps(choices).size();
  // Candidates that ran and passed, by hash: passes repeat, and each try runs
  // a day.
  std::unordered_set<uint64_t> passed;
  auto attempt = [&](const std::vector<uint64_t>& candidate) {
    // A lowered number can draw a longer day (a shorter text leaves later
    // choices to other steps): never trade steps for simpler numbers.
    const size_t candidate_steps = how.steps(candidate).size();
    if (candidate_steps > steps_now) return false;
    const uint64_t hash = hash_of(candidate);
    if (passed.count(hash)) return false;
    ++result.attempts;
    if (!how.still_fails(candidate)) {
      passed.insert(hash);
      return false;
    }
    choices = candidate;
    trim();
    steps_now = candidate_steps;
    return true;
  };
  if (how.cast) {
    const auto ranges = how.steps(choices);
    const std::vector<bool> cast = how.cast(choices);
    std::vector<size_t> others;
    for (size_t i = 0; i < ranges.size(); ++i)
      if (!cast[i]) others.push_back(i);
    // Keep the last `keep` other steps, doubling until half of them stay,
    // where cutting in halves takes over.
    for (size_t keep = 0; keep * 2 < others.size() && !out_of_time(); keep = keep ? keep * 2 : 1) {
      std::vector<bool> cut(ranges.size(), false);
      for (size_t i = 0; i + keep < others.size(); ++i) cut[others[i]] = true;
      if (attempt(without(choices, ranges, cut))) break;
    }
  }
  if (how.zero_first) {
    for (size_t at : how.zero_first(choices)) {
      if (out_of_time()) break;
      if (at >= choices.size() || choices[at] == 0) continue;
      std::vector<uint64_t> candidate = choices;
      candidate[at] = 0;
      attempt(candidate);
    }
  }
  for (bool progress = true; progress && !out_of_time();) {
    progress = false;
    // Cut steps out, big stretches first, each level in stretches that do
    // not overlap, from the end (later steps depend on earlier ones).
    auto ranges = how.steps(choices);
    for (size_t count = std::max<size_t>(ranges.size() / 2, 1); !ranges.empty() && !out_of_time();
         count /= 2) {
      for (size_t end = ranges.size(); end > 0 && !out_of_time();) {
        const size_t first = end >= count ? end - count : 0;
        if (attempt(without(choices, ranges, first, end - first))) {
          progress = true;
          ranges = how.steps(choices);
        }
        end = std::min(first, ranges.size());
      }
      if (count == 1) break;
    }
    // Lower numbers: to 0, else to half (each try runs a whole day, so no
    // slower descent). Those `lower_first` names come first, and when one
    // gives, cutting goes again before the rest.
    auto lower = [&](size_t i) {
      std::vector<uint64_t> candidate = choices;
      candidate[i] = 0;
      if (attempt(candidate)) return true;
      // Half of 1 is the 0 just tried.
      if (choices[i] < 2) return false;
      candidate[i] = choices[i] / 2;
      return attempt(candidate);
    };
    if (how.plainest) {
      // From the last step: a plainer step changes what comes after it,
      // never what comes before.
      bool gave = false;
      std::vector<std::vector<uint64_t>> plain = how.plainest(choices);
      for (size_t i = plain.size(); i-- > 0 && !out_of_time();) {
        if (plain[i] == choices || !attempt(plain[i])) continue;
        gave = true;
        plain = how.plainest(choices);
        i = std::min(i, plain.size());
      }
      if (gave) {
        progress = true;
        continue;
      }
    }
    if (how.lower_first) {
      // From the last: a lowered number moves what comes after it, never
      // what comes before.
      bool gave = false;
      const std::vector<size_t> first = how.lower_first(choices);
      for (auto at = first.rbegin(); at != first.rend() && !out_of_time(); ++at)
        if (*at < choices.size() && choices[*at] != 0) gave = lower(*at) || gave;
      if (gave) {
        progress = true;
        continue;
      }
    }
    // Then the numbers of each step, from the last step as above, and when
    // a step's gave, cutting goes again: a near miss lowered to copy the
    // first agent's id can free every registration between.
    bool gave = false;
    const auto steps = how.steps(choices);
    for (size_t r = steps.size(); r-- > 0 && !gave && !out_of_time();)
      for (size_t i = steps[r].first; i < steps[r].second && i < choices.size() && !out_of_time();
           ++i)
        if (choices[i] != 0 && lower(i)) gave = true;
    if (gave) {
      progress = true;
      continue;
    }
    // The rest: the steps that may not be cut.
    for (size_t i = 0; i < choices.size() && !out_of_time(); ++i)
      if (choices[i] != 0 && lower(i)) progress = true;
  }
  result.choices = std::move(choices);
  return result;
}

}  // namespace hook_chain::explore
