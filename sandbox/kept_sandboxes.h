// --keep-sandboxes: the home of a failed case stays for inspection. A kept
// home is moved out of the run directory into the temporary directory
// (hook_chain-kept-XXXXXX), so the run's clean-up and later runs' sweeps leave
// it alone, and its new path goes into the case's record for the failure
// report. The switch is set once by run_main before the case threads start;
// keep_failed_sandbox is safe from any thread.
#pragma once

#include <filesystem>

namespace hook_chain {

void set_keep_failed_sandboxes(bool keep);

// From now on nothing is kept: an interrupt calls this, since the cases it
// stops did not fail, and their homes go with the run's directory.
void stop_keeping_sandboxes();

// Moves `home` to its kept place and records it; false when keeping is off
// or the move failed, and the caller removes the home as usual.
bool keep_failed_sandbox(const std::filesystem::path& home);

}  // namespace hook_chain
