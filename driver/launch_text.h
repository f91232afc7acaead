// Texts a launch fails with that read the same on every platform, so the
// report and its tests do not depend on where the suite runs.
// Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <string>

namespace hook_chain {

// "60 s" for whole seconds, otherwise "300 ms".
std::string format_limit(std::chrono::milliseconds limit);

// Why a child hit its time bound: still running, or exited while something it
// started kept its output open.
std::string timeout_text(std::chrono::milliseconds limit, bool exited);

}  // namespace hook_chain
