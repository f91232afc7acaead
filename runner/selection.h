// Which cases of the tables a run takes: the filters and skips pick by name,
// then the ignored mode decides whether a case marked ignored runs, is only
// reported as ignored, or is left out. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "runner/cli.h"
#include "runner/test_case.h"

namespace hook_chain {

struct Selection {
  std::vector<const TestCase*> to_run;   // in table order
  std::vector<const TestCase*> ignored;  // selected by name, but not run
  size_t filtered_out = 0;               // everything else
};

Selection select_cases(std::span<const TestCase> cases, const RunnerOptions& options);

}  // namespace hook_chain
