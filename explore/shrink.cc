#include "explore/shrink.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "explore/worker_pool.h"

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

// The candidates of a pass, in the order a one-by-one search tries them:
// candidate k made from the record as it is now, or nothing when it is not
// worth a try (the number is 0 already, past the record's end, ...).
using Candidate = std::function<std::optional<std::vector<uint64_t>>(size_t k)>;

class Search {
 public:
  Search(std::vector<uint64_t> choices, const Shrinking& how)
      : how_(how), pool_(std::max(1u, how.jobs)), choices_(std::move(choices)) {
    trim();
    steps_now_ = how_.steps(choices_).size();
  }

  const std::vector<uint64_t>& choices() const { return choices_; }
  bool out_of_time() const { return std::chrono::steady_clock::now() >= how_.deadline; }

  // Tries candidates from, from + 1, ... up to count, `jobs` at a time, and
  // takes the first in that order that fails: its number, or count when
  // none did. A candidate after it in its batch was made from the record
  // before it changed and is dropped, so every pass takes what a
  // one-by-one search would, however many run at once.
  size_t first_failing(size_t from, size_t count, const Candidate& candidate) {
    while (from < count && !out_of_time()) {
      std::vector<std::vector<uint64_t>> batch;
      std::vector<size_t> numbers;
      std::vector<uint64_t> hashes;
      for (; from < count && batch.size() < pool_.size(); ++from) {
        std::optional<std::vector<uint64_t>> c = candidate(from);
        if (!c || *c == choices_) continue;
        // A lowered number can draw a longer day (a shorter text leaves later
        // choices to other steps): never trade steps for simpler numbers.
        if (how_.steps(*c).size() > steps_now_) continue;
        const uint64_t hash = hash_of(*c);
        if (passed_.count(hash) || std::find(hashes.begin(), hashes.end(), hash) != hashes.end())
          continue;
        batch.push_back(std::move(*c));
        numbers.push_back(from);
        hashes.push_back(hash);
      }
      if (batch.empty()) break;
      if (how_.progress) how_.progress(choices_, attempts_);
      attempts_ += batch.size();
      std::vector<char> fails(batch.size(), 0);
      pool_.run(batch.size(), [&](size_t i) { fails[i] = how_.still_fails(batch[i]) ? 1 : 0; });
      for (size_t i = 0; i < batch.size(); ++i) {
        if (!fails[i]) {
          passed_.insert(hashes[i]);
          continue;
        }
        choices_ = std::move(batch[i]);
        trim();
        steps_now_ = how_.steps(choices_).size();
        return numbers[i];
      }
    }
    return count;
  }

  // Whether any candidate of the pass failed; after one does, the pass goes
  // on with the next candidate, made from the new record.
  bool each(size_t count, const Candidate& candidate) {
    bool gave = false;
    for (size_t k = first_failing(0, count, candidate); k < count;
         k = first_failing(k + 1, count, candidate))
      gave = true;
    return gave;
  }

  // Two candidates for the number at `at`: 0, then half (half of 1 is the
  // 0 before it), the second dropped when the first gave.
  std::optional<std::vector<uint64_t>> lowered(size_t at, bool to_half) const {
    if (at >= choices_.size() || choices_[at] == 0 || (to_half && choices_[at] < 2))
      return std::nullopt;
    std::vector<uint64_t> candidate = choices_;
    candidate[at] = to_half ? choices_[at] / 2 : 0;
    return candidate;
  }

  size_t attempts() const { return attempts_; }

 private:
  void trim() {
    if (how_.used) choices_.resize(std::min(choices_.size(), how_.used(choices_)));
  }

  const Shrinking& how_;
  WorkerPool pool_;
  std::vector<uint64_t> choices_;
  // How many steps the record has; drawing it again for each candidate
  // would draw its texts of megabytes again.
  size_t steps_now_ = 0;
  size_t attempts_ = 0;
  // Candidates that ran and passed, by hash: passes repeat, and each try
  // runs a day.
  std::unordered_set<uint64_t> passed_;
};

}  // namespace

Shrunk shrink(std::vector<uint64_t> start, const Shrinking& how) {
  Search search(std::move(start), how);
  auto& choices = search.choices();
  if (how.cast) {
    const auto ranges = how.steps(choices);
    const std::vector<bool> cast = how.cast(choices);
    std::vector<size_t> others;
    for (size_t i = 0; i < ranges.size(); ++i)
      if (!cast[i]) others.push_back(i);
    // Keep the last `keep` other steps, doubling until half of them stay,
    // where cutting in halves takes over; the first that fails ends it.
    std::vector<size_t> keeps;
    for (size_t keep = 0; keep * 2 < others.size(); keep = keep ? keep * 2 : 1)
      keeps.push_back(keep);
    search.first_failing(0, keeps.size(), [&, record = choices](size_t k) {
      std::vector<bool> cut(ranges.size(), false);
      for (size_t i = 0; i + keeps[k] < others.size(); ++i) cut[others[i]] = true;
      return std::optional(without(record, ranges, cut));
    });
  }
  if (how.zero_first) {
    const std::vector<size_t> at = how.zero_first(choices);
    search.each(at.size(), [&](size_t k) { return search.lowered(at[k], false); });
  }
  for (bool progress = true; progress && !search.out_of_time();) {
    progress = false;
    // Cut steps out, big stretches first, each level in stretches that do
    // not overlap, from the end (later steps depend on earlier ones).
    auto ranges = how.steps(choices);
    for (size_t count = std::max<size_t>(ranges.size() / 2, 1);
         !ranges.empty() && !search.out_of_time(); count /= 2) {
      // Candidate k cuts the stretch of `count` steps that ends `k * count`
      // steps before `end`; after a cut, the stretch before it is next.
      for (size_t end = ranges.size(); end > 0 && !search.out_of_time();) {
        auto stretch = [&, end](size_t k) {
          const size_t last = end - k * count;
          return std::pair{last >= count ? last - count : 0, last};
        };
        const size_t stretches = (end + count - 1) / count;
        const size_t k = search.first_failing(0, stretches, [&](size_t k) {
          const auto [first, last] = stretch(k);
          return std::optional(without(choices, ranges, first, last - first));
        });
        if (k == stretches) break;
        progress = true;
        const size_t first = stretch(k).first;
        ranges = how.steps(choices);
        end = std::min(first, ranges.size());
      }
      if (count == 1) break;
    }
    // Lower numbers: to 0, else to half (each try runs a whole day, so no
    // slower descent). Those `lower_first` names come first, and when one
    // gives, cutting goes again before the rest.
    if (how.plainest) {
      // From the last step: a plainer step changes what comes after it,
      // never what comes before.
      bool gave = false;
      std::vector<std::vector<uint64_t>> plain = how.plainest(choices);
      for (size_t top = plain.size(); top > 0 && !search.out_of_time();) {
        const size_t k = search.first_failing(
            0, top, [&](size_t k) { return std::optional(plain[top - 1 - k]); });
        if (k == top) break;
        gave = true;
        const size_t i = top - 1 - k;
        plain = how.plainest(choices);
        top = std::min(i, plain.size());
      }
      if (gave) {
        progress = true;
        continue;
      }
    }
    // Two candidates a number of `at`, from the last: a lowered number moves
    // what comes after it, never what comes before.
    auto lower_each = [&](const std::vector<size_t>& at) {
      return search.each(at.size() * 2, [&](size_t k) {
        return search.lowered(at[at.size() - 1 - k / 2], k % 2 == 1);
      });
    };
    if (how.lower_first && lower_each(how.lower_first(choices))) {
      progress = true;
      continue;
    }
    // Then the numbers of each step, from the last step as above, and when
    // a step's gave, cutting goes again: a near miss lowered to copy the
    // first agent's id can free every registration between.
    bool gave = false;
    const auto steps = how.steps(choices);
    for (size_t r = steps.size(); r-- > 0 && !gave && !search.out_of_time();) {
      std::vector<size_t> at;
      for (size_t i = steps[r].second; i-- > steps[r].first;) at.push_back(i);
      // lower_each goes from the last of `at`: the step's numbers in order.
      gave = lower_each(at);
    }
    if (gave) {
      progress = true;
      continue;
    }
    // The rest: the steps that may not be cut.
    std::vector<size_t> all(choices.size());
    for (size_t i = 0; i < all.size(); ++i) all[all.size() - 1 - i] = i;
    if (lower_each(all)) progress = true;
  }
  return Shrunk{search.choices(), search.attempts()};
}

}  // namespace hook_chain::explore
