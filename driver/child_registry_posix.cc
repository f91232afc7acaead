#include <signal.h>

#include "driver/child_registry.h"

namespace hook_chain {

// The group id of a child not yet reaped cannot have been handed to another
// process.
void kill_child_tree(ChildHandle group) {
  ::killpg(static_cast<pid_t>(group), SIGKILL);
}

}  // namespace hook_chain
