#include "runner/selection.h"

namespace hook_chain {

Selection select_cases(std::span<const TestCase> cases, const RunnerOptions& options) {
  Selection selection;
  for (const auto& c : cases) {
    // As libtest does: --ignored counts the cases that are not ignored as
    // filtered out, and without it a matching ignored case is reported, not run.
    const bool runs_when_matching = c.ignored ? options.ignored != IgnoredCases::kLeaveOut
                                              : options.ignored != IgnoredCases::kOnly;
    if (!selected(options, c.name) || (!c.ignored && !runs_when_matching))
      ++selection.filtered_out;
    else if (runs_when_matching)
      selection.to_run.push_back(&c);
    else
      selection.ignored.push_back(&c);
  }
  return selection;
}

}  // namespace hook_chain
