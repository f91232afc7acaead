// Entry point of hook_chain: the runner with the seven cases, and the
// contract cases, which run only when asked for (--ignored, --include-ignored).
#include "app/run_main.h"
#include "cases/case_table.h"
#include "cases/contract_table.h"
#include "config/quarv_path.h"

int main(int argc, char** argv) {
  return hook_chain::run_main(argc, argv, hook_chain::all_cases(), hook_chain::contract_cases(),
                              hook_chain::QUARV_BIN);
}
