#include <signal.h>
#include <unistd.h>

#include "runner/terminal.h"

namespace hook_chain {

void prepare_process() {
  ::signal(SIGPIPE, SIG_IGN);
}

bool stdout_is_colour_terminal() {
  return ::isatty(STDOUT_FILENO) == 1;
}

}  // namespace hook_chain
