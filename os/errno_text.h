// An errno value in the system's own words for messages a user reads:
// "EACCES: Permission denied" (the name, then strerror's text), so a report
// names the cause exactly even where the text is vague. POSIX builds only
// (Windows errors read through windows_error_text.h). Thread-safe.
#pragma once

#include <string>

namespace hook_chain {

std::string errno_text(int error);

}  // namespace hook_chain
