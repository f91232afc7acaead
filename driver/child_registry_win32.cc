#include <windows.h>

#include "driver/child_registry.h"

namespace hook_chain {

// The job's handle stays open until the launcher untracks it, so it still
// names that job.
void kill_child_tree(ChildHandle job) {
  ::TerminateJobObject(reinterpret_cast<HANDLE>(job), 1);
}

}  // namespace hook_chain
