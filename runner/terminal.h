// The runner's process-wide set-up and its view of the terminal, one source
// per platform (terminal_posix.cc, terminal_win32.cc). prepare_process() runs
// once in run_main before any thread starts; the rest is thread-safe.
#pragma once

#include <string>
#include <vector>

namespace hook_chain {

// POSIX: SIGPIPE ignored, so writing to a child that already exited fails
// with EPIPE in that case instead of killing the run. Windows: the console
// reads our UTF-8 output as UTF-8, and shows colour escapes if it can.
void prepare_process();

// Whether stdout is a terminal that shows colour escapes.
bool stdout_is_colour_terminal();

// argv[1..] as UTF-8. On Windows the process's own argv is in the ANSI code
// page, so its arguments are read from the wide command line instead.
std::vector<std::string> command_line_arguments(int argc, char** argv);

}  // namespace hook_chain
