// A case as the runner sees it: a name, a function of no arguments, and
// whether it is ignored unless asked for (--ignored, --include-ignored). The
// tables of cases are explicit arrays handed to the runner by main, not filled
// by static initialisers, so the order and the set are plain to read.
#pragma once

#include <string_view>

namespace hook_chain {

struct TestCase {
  std::string_view name;
  void (*run)();
  bool ignored = false;
};

}  // namespace hook_chain
