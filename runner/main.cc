// Entry point of hook_chain: the runner with the table of cases.
#include "cases/case_table.h"
#include "runner/runner.h"

int main(int argc, char** argv) {
  return hook_chain::run_main(argc, argv, hook_chain::all_cases());
}
