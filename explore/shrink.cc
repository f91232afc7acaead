#include "explore/shrink.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "explore/worker_pool.h"

namespace hook_chain::explore {
namespace {

// `choices` without the steps [first, first + count) of `ranges`.
std::vector<uint64_t> without(const std::vector<uint64_t>& choices, const Spans& ranges,
                              size_t first, size_t count) {
  // Ranges may reach past the record: drawing went on with zeros there.
  const size_t begin = std::min(ranges[first].first, choices.size());
  const size_t end = std::min(ranges[first + count - 1].second, choices.size());
  std::vector<uint64_t> out(choices.begin(), choices.begin() + static_cast<long>(begin));
  out.insert(out.end(), choices.begin() + static_cast<long>(end), choices.end());
  return out;
}

// `choices` without the ranges (in order, not overlapping) whose `cut` flag
// is set.
std::vector<uint64_t> without(const std::vector<uint64_t>& choices, const Spans& ranges,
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
    pass("cutting steps");
    trim();
    steps_now_ = how_.steps(choices_).size();
  }

  const std::vector<uint64_t>& choices() const { return choices_; }
  bool out_of_time() const {
    return std::chrono::steady_clock::now() >= how_.deadline || (how_.stopped && how_.stopped());
  }

  // The tries from now on count as `name`'s.
  void pass(const char* name) {
    auto it =
        std::find_if(tally_.begin(), tally_.end(), [&](const auto& t) { return t.first == name; });
    if (it == tally_.end()) it = tally_.insert(tally_.end(), {name, 0});
    counting_ = static_cast<size_t>(it - tally_.begin());
  }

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
      tally_[counting_].second += batch.size();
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
        spans_.reset();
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

  // Lowers one number: to 0, else to half (both tried at once on two
  // jobs), and while halving gives, halves again. `value()` reads it in
  // the record as it is now; `set(v)` is the record with it at v.
  bool lower(const std::function<uint64_t()>& value,
             const std::function<std::optional<std::vector<uint64_t>>(uint64_t)>& set) {
    const uint64_t v = value();
    if (v == 0) return false;
    const size_t k =
        first_failing(0, v >= 2 ? 2 : 1, [&](size_t k) { return set(k == 0 ? 0 : v / 2); });
    if (k == 0) return true;
    if (k > 1) return false;
    for (uint64_t now = value(); now >= 2 && !out_of_time(); now = value())
      if (first_failing(0, 1, [&](size_t) { return set(now / 2); }) != 0) break;
    return true;
  }

  // The record with the number at `at` set to `to`, as it stands.
  std::optional<std::vector<uint64_t>> with_number(size_t at, uint64_t to) const {
    if (at >= choices_.size()) return std::nullopt;
    std::vector<uint64_t> candidate = choices_;
    candidate[at] = to;
    return candidate;
  }

  // The numbers of each step that may be lowered, for the record as it is.
  const Spans& spans() {
    if (spans_) return *spans_;
    spans_ = how_.spans ? how_.spans(choices_) : Spans{{0, choices_.size()}};
    // A record may end before its last step does (drawing read zeros past it).
    for (auto& [begin, end] : *spans_) {
      end = std::min(end, choices_.size());
      begin = std::min(begin, end);
    }
    return *spans_;
  }

  // The record with span `s`'s numbers replaced by `numbers`.
  std::vector<uint64_t> with_span(size_t s, std::vector<uint64_t> numbers) {
    if (how_.with_span) return how_.with_span(choices_, s, std::move(numbers));
    const auto [begin, end] = spans()[s];
    std::vector<uint64_t> out(choices_.begin(), choices_.begin() + static_cast<long>(begin));
    out.insert(out.end(), numbers.begin(), numbers.end());
    out.insert(out.end(), choices_.begin() + static_cast<long>(end), choices_.end());
    return out;
  }

  size_t attempts() const { return attempts_; }
  const std::vector<std::pair<std::string, size_t>>& tally() const { return tally_; }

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
  std::optional<Spans> spans_;
  size_t attempts_ = 0;
  std::vector<std::pair<std::string, size_t>> tally_;
  size_t counting_ = 0;
  // Candidates that ran and passed, by hash: passes repeat, and each try
  // runs a day.
  std::unordered_set<uint64_t> passed_;
};

// A long day tried as its cast and only its last few other steps.
void cut_to_cast(Search& search, const Shrinking& how) {
  const auto& choices = search.choices();
  const Spans ranges = how.steps(choices);
  const std::vector<bool> cast = how.cast(choices);
  std::vector<size_t> others;
  for (size_t i = 0; i < ranges.size(); ++i)
    if (!cast[i]) others.push_back(i);
  // Keep the last `keep` other steps, doubling until half of them stay,
  // where cutting in halves takes over; the first that fails ends it.
  std::vector<size_t> keeps;
  for (size_t keep = 0; keep * 2 < others.size(); keep = keep ? keep * 2 : 1) keeps.push_back(keep);
  search.first_failing(0, keeps.size(), [&, record = choices](size_t k) {
    std::vector<bool> cut(ranges.size(), false);
    for (size_t i = 0; i + keeps[k] < others.size(); ++i) cut[others[i]] = true;
    return std::optional(without(record, ranges, cut));
  });
}

// Cuts steps out, big stretches first, each level in stretches that do not
// overlap, from the end (later steps depend on earlier ones).
bool cut_steps(Search& search, const Shrinking& how) {
  const auto& choices = search.choices();
  bool gave = false;
  Spans ranges = how.steps(choices);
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
      gave = true;
      const size_t first = stretch(k).first;
      ranges = how.steps(choices);
      end = std::min(first, ranges.size());
    }
    if (count == 1) break;
  }
  return gave;
}

// Each step at its plainest, from the last step: a plainer step changes
// what comes after it, never what comes before.
bool plainer_steps(Search& search, const Shrinking& how) {
  bool gave = false;
  std::vector<std::vector<uint64_t>> plain = how.plainest(search.choices());
  for (size_t top = plain.size(); top > 0 && !search.out_of_time();) {
    const size_t k =
        search.first_failing(0, top, [&](size_t k) { return std::optional(plain[top - 1 - k]); });
    if (k == top) break;
    gave = true;
    const size_t i = top - 1 - k;
    plain = how.plainest(search.choices());
    top = std::min(i, plain.size());
  }
  return gave;
}

// Each step's kind lowered, from the last.
bool lower_kinds(Search& search, const Shrinking& how) {
  const std::vector<size_t> at = how.lower_first(search.choices());
  bool gave = false;
  for (size_t i = at.size(); i-- > 0 && !search.out_of_time();) {
    const size_t where = at[i];
    gave =
        search.lower([&] { return where < search.choices().size() ? search.choices()[where] : 0; },
                     [&](uint64_t v) { return search.with_number(where, v); }) ||
        gave;
  }
  return gave;
}

// The numbers of span `s` with [first, last) of the record set to 0, or
// nothing when they are 0 already.
std::optional<std::vector<uint64_t>> zeroed(Search& search, size_t s, size_t first, size_t last) {
  const auto [begin, end] = search.spans()[s];
  std::vector<uint64_t> numbers(search.choices().begin() + static_cast<long>(begin),
                                search.choices().begin() + static_cast<long>(end));
  bool any = false;
  for (size_t i = std::max(first, begin); i < std::min(last, end); ++i) {
    any = any || numbers[i - begin] != 0;
    numbers[i - begin] = 0;
  }
  if (!any) return std::nullopt;
  return search.with_span(s, std::move(numbers));
}

constexpr size_t kSingles = 32;

// The numbers of span `s`: all from some point to the span's end set to 0
// at once, the point moved from the span's start by powers of two (most
// steps need a few first numbers, a kind or a count, and none after them);
// then blocks of those before it, halves first, from the end (a number
// moves what comes after it, never what comes before); then each of its
// first numbers lowered, from the last.
bool lower_span(Search& search, size_t s) {
  bool gave = false;
  search.pass("zeroed blocks");
  const size_t begin = search.spans()[s].first;
  std::vector<size_t> from;
  for (size_t d = 0; begin + d < search.spans()[s].second; d = d ? d * 2 : 1)
    from.push_back(begin + d);
  const size_t k = search.first_failing(0, from.size(), [&](size_t k) {
    return zeroed(search, s, from[k], search.spans()[s].second);
  });
  if (k < from.size()) gave = true;
  const size_t limit = k < from.size() ? from[k] : search.spans()[s].second;
  // Blocks no smaller than a sixteenth of what is left, and numbers one by
  // one only among a step's first kSingles: a crowd of agents is hundreds
  // of numbers, each block or number a try of a whole day, and what makes a
  // day simpler (a count, a kind, a length) is read first.
  const size_t smallest = std::max<size_t>(2, (limit - begin) / 16);
  for (size_t size = (limit - begin) / 2; size >= smallest && !search.out_of_time(); size /= 2) {
    for (size_t end = std::min(limit, search.spans()[s].second);
         end > begin && !search.out_of_time();) {
      auto block = [&, end](size_t k) {
        const size_t last = end - k * size;
        return std::pair{last >= begin + size ? last - size : begin, last};
      };
      const size_t blocks = (end - begin + size - 1) / size;
      const size_t k = search.first_failing(0, blocks, [&](size_t k) {
        const auto [first, last] = block(k);
        return zeroed(search, s, first, last);
      });
      if (k == blocks) break;
      gave = true;
      end = std::min(block(k).first, search.spans()[s].second);
    }
  }
  search.pass("lowered numbers");
  for (size_t at = std::min(search.spans()[s].second, begin + kSingles); !search.out_of_time();) {
    // A lowered number may leave fewer numbers to read after it.
    at = std::min(at, search.spans()[s].second);
    if (at <= begin) break;
    --at;
    gave = search.lower([&] { return at < search.choices().size() ? search.choices()[at] : 0; },
                        [&](uint64_t v) -> std::optional<std::vector<uint64_t>> {
                          const auto [b, e] = search.spans()[s];
                          if (at >= e) return std::nullopt;
                          std::vector<uint64_t> numbers(
                              search.choices().begin() + static_cast<long>(b),
                              search.choices().begin() + static_cast<long>(e));
                          numbers[at - b] = v;
                          return search.with_span(s, std::move(numbers));
                        }) ||
           gave;
  }
  return gave;
}

// The numbers of every step, from the last step.
bool lower_numbers(Search& search) {
  bool gave = false;
  for (size_t s = search.spans().size(); s-- > 0 && !search.out_of_time();)
    if (s < search.spans().size()) gave = lower_span(search, s) || gave;
  return gave;
}

}  // namespace

Shrunk shrink(std::vector<uint64_t> start, const Shrinking& how) {
  Search search(std::move(start), how);
  if (how.cast) cut_to_cast(search, how);
  if (how.zero_first) {
    search.pass("lowered numbers");
    const std::vector<size_t> at = how.zero_first(search.choices());
    search.each(at.size(), [&](size_t k) { return search.with_number(at[k], 0); });
  }
  // The steps first, until they give no more: each cut or plainer step
  // spares the tries of all its numbers. Then the numbers, once; when they
  // gave and the steps then give again, the numbers go once more.
  for (bool first = true; !search.out_of_time(); first = false) {
    bool steps_gave = false;
    for (bool gave = true; gave && !search.out_of_time();) {
      search.pass("cutting steps");
      gave = cut_steps(search, how);
      if (how.plainest) {
        search.pass("plainer steps");
        gave = plainer_steps(search, how) || gave;
      }
      if (how.lower_first) {
        search.pass("lower kinds");
        gave = lower_kinds(search, how) || gave;
      }
      steps_gave = steps_gave || gave;
    }
    if (!first && !steps_gave) break;
    if (!lower_numbers(search)) break;
  }
  Shrunk shrunk{search.choices(), search.attempts(), search.tally(), search.out_of_time()};
  return shrunk;
}

}  // namespace hook_chain::explore
