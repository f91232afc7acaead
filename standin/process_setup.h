// Readies the tool's process before any command runs and hands back its
// arguments as UTF-8: on POSIX, SIGPIPE ignored and closed standard
// descriptors filled; on Windows, binary standard streams and the arguments
// read from the wide command line (argv there is in the ANSI code page).
// Call once, first thing in main.
#pragma once

#include <string>
#include <vector>

namespace quarv {

// argv[1..] as UTF-8.
std::vector<std::string> prepare_process(int argc, char** argv);

}  // namespace quarv
