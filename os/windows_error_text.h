// A Windows error code in the system's own words for messages a user reads:
// "Windows error 5: Access is denied." (FormatMessage's text, in the system's
// language), with no errno in between, so a code that no errno stands for
// keeps its cause. Windows builds only. Thread-safe.
#pragma once

#include <windows.h>

#include <string>

namespace hook_chain {

std::string windows_error_text(DWORD error);

}  // namespace hook_chain
