// The replay script of a shrunk day: a self-contained POSIX shell script
// that rebuilds the home step by step in a new temporary directory, runs the
// tool's commands with the same arguments, environment and stdin (commands
// that ran at once start in the background together), and prints what each
// printed and how it ended. Judging stays the suite's. Spool rows need the
// sqlite3 command; the script says so when it is missing. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "explore/day.h"

namespace hook_chain::explore {

// A shell command that writes exactly `bytes`: printf with escapes, and a
// long run of a tool's output lines or of padding made by awk, so that an
// event of megabytes is a line of the script.
std::string shell_writing(const std::string& bytes);

// The script's text for steps 1 to `last` + 1 of `day`.
std::string replay_script(const Day& day, size_t last, uint64_t seed, const std::string& tool);

// Writes it as $TMPDIR/hook_chain-explore-SEED-XXXXXX.sh (mode 0755), or in
// place of the script at `over` when given (whole or not at all: a reader
// sees the old script or the new one), and returns the path; throws
// std::system_error when it cannot.
std::filesystem::path write_replay_script(const Day& day, size_t last, uint64_t seed,
                                          const std::string& tool,
                                          const std::filesystem::path& over = {});

}  // namespace hook_chain::explore
