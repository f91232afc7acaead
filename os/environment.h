// Reading the process's environment as UTF-8 on every platform. On Windows
// the narrow getenv hands values over in the ANSI code page, which cannot
// hold most of Unicode (a home under "C:\Users\Ω" would come back mangled),
// so the wide environment is read and converted. Thread-safe as long as no
// thread changes the environment (nothing in the suite or the stand-in does).
#pragma once

#include <optional>
#include <string>

namespace hook_chain {

// The value of `name`, or nullopt when it is not set.
std::optional<std::string> environment_variable(const char* name);

}  // namespace hook_chain
