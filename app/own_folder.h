// The folder this program's executable is in: a suite is built for one
// tool, so what it keeps about that tool (the days exploration found
// failing) goes beside it. Empty when it cannot be told.
#pragma once

#include <filesystem>
#include <string_view>

namespace hook_chain {

// `argv0` is the fallback where the system does not say.
std::filesystem::path own_folder(std::string_view argv0);

}  // namespace hook_chain
