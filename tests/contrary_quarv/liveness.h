// An agent is registered only while the process that registered it lives:
// its info.json names that process ("pid"), and an agent whose process is
// gone, left behind by a crash, is no one to serve or deliver to.
#pragma once

#include <filesystem>

namespace contrary_quarv {

// Whether the process the perch's info.json names is alive. An info.json
// without a positive integer pid names no process, so its agent is not alive.
bool agent_lives(const std::filesystem::path& perch);

}  // namespace contrary_quarv
