// A day's steps as a failure report shows them: one numbered line each,
// with the texts shortened and made safe for a terminal. Pure; thread-safe.
#pragma once

#include <string>

#include "explore/day.h"

namespace hook_chain::explore {

// Steps 1 to `last` + 1 of `day`, numbered, one per line, indented by two.
std::string describe_steps(const Day& day, size_t last);

}  // namespace hook_chain::explore
