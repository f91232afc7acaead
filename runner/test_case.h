// A case as the runner sees it: a name and a function of no arguments. The
// table of cases is one explicit array (see cases/case_table.h), not filled
// by static initialisers, so the order and the set are plain to read.
#pragma once

#include <string_view>

namespace hook_chain {

struct TestCase {
  std::string_view name;
  void (*run)();
};

}  // namespace hook_chain
