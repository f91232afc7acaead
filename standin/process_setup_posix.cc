#include <csignal>

#include "standin/file_io.h"
#include "standin/process_setup.h"

namespace quarv {

std::vector<std::string> prepare_process(int argc, char** argv) {
  // A vanished reader must show up as a failed write (EPIPE) that hook-check
  // can roll back, not as a signal that kills it mid-transaction.
  std::signal(SIGPIPE, SIG_IGN);
  reserve_standard_descriptors();
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace quarv
