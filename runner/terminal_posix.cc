/*
 * Answers from plain POSIX calls, with no variables of its own.
 */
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

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  // With argc 0 both ends are argv, an empty range.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace hook_chain
