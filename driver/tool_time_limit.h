// The bound on one tool command: the default, and the run's own, which
// --tool-timeout sets once before any case starts. Thread-safe.
#pragma once

#include <chrono>

namespace hook_chain {

inline constexpr std::chrono::milliseconds kToolTimeLimit{60'000};

// The bound every tool command of the run gets unless a caller gives its own.
std::chrono::milliseconds tool_time_limit();
void set_tool_time_limit(std::chrono::milliseconds limit);

}  // namespace hook_chain
