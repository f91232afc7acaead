// The tool's commands. Each reads stdin and writes stdout and stderr itself
// and returns the process exit code; diagnostics are always a single line.
#pragma once

#include <string_view>

namespace quarv {

// Hands the session's agent its waiting messages as hook output. Exits 0
// whatever the input, as the host requires of hooks.
int run_hook_check();

// Marks the session's agent idle. Prints nothing; exits 0 whatever the input.
int run_hook_idle();

// Stores stdin as a message from `sender` in `recipient`'s spool. Exits 1
// (having written nothing) for a bad id or an unregistered recipient.
int run_deliver(std::string_view recipient, std::string_view sender);

}  // namespace quarv
