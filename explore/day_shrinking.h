// What shrinking may do to a day's record of choices, told in terms of the
// day the record draws: which steps may be cut and which make the cast,
// which numbers each step reads, each step at its plainest; and the cut
// after the failing step. Every function draws the day again from the
// record it is given, with zeros past its end. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "explore/day.h"
#include "explore/shrink.h"

namespace hook_chain::explore {

// The day `choices` draw, zeros past their end.
Day day_from(const std::vector<uint64_t>& choices);

// Where the day drew whether each step of commands at once runs at once.
std::vector<size_t> at_once_choices(const std::vector<uint64_t>& choices);

// Whether any of steps 0 to `last` starts commands at once.
bool has_steps_at_once(const Day& day, size_t last);

// `choices` cut after step `last` of `day`, drawn from them, with the day's
// close kept: a choice to stop, then what the closing quiet point drew
// (where QET_HOME is), so the cut day runs in the same place.
std::vector<uint64_t> cut_after(std::vector<uint64_t> choices, const Day& day, size_t last);

// The numbers of step `i` of `day` that shrinking may lower, as [begin, end)
// of its record: all of the first step's and of the close's, each other
// step's past its choice to go on and its kind.
std::pair<size_t, size_t> lowerable(const Day& day, size_t i);

// The record with the lowerable numbers of step `i` replaced by `numbers`,
// the steps after it reading what they read before: a step that reads fewer
// numbers now (fewer agents, a shorter text) leaves the rest out.
std::vector<uint64_t> with_step_numbers(const std::vector<uint64_t>& choices, size_t i,
                                        std::vector<uint64_t> numbers);

// Fills in every edit of `how` but still_fails, jobs, progress, deadline
// and stopped. The first registration and the close are never cut, nor the
// last `kept_before_close` steps before the close (the failing step).
void set_day_edits(Shrinking& how, size_t kept_before_close);

}  // namespace hook_chain::explore
