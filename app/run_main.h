// The whole hook_chain command: parse the command line, list or run, write
// the report and the JUnit file, and exit with libtest's statuses. Owns the
// process-wide state of a run, set before any case thread starts: SIGPIPE
// ignored, the interrupt watch, the run directory of the sandbox homes.
// Call once, from main.
#pragma once

#include <span>
#include <string_view>

#include "runner/test_case.h"

namespace hook_chain {

// The cases of `ignored_cases` are marked ignored: they run only when asked for.
// `tool` is the path of the tool under test, named in the report and --help.
int run_main(int argc, char** argv, std::span<const TestCase> cases,
             std::span<const TestCase> ignored_cases = {}, std::string_view tool = {});

}  // namespace hook_chain
