// Entry point of the quarv stand-in: picks the command from argv. Kept free of
// any work before the command reads stdin, since hooks run at every step.
#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "standin/commands.h"
#include "standin/diagnostic.h"
#include "standin/file_io.h"

namespace {

constexpr int kUsageExit = 2;

int usage_error(std::string_view problem) {
  quarv::print_diagnostic("", std::string(problem) +
                                  "; usage: quarv hook-check | quarv hook-idle | "
                                  "quarv deliver <recipient-id> <sender-id>");
  return kUsageExit;
}

}  // namespace

int main(int argc, char** argv) {
  // A vanished reader must show up as a failed write (EPIPE) that hook-check
  // can roll back, not as a signal that kills it mid-transaction.
  std::signal(SIGPIPE, SIG_IGN);
  quarv::reserve_standard_descriptors();

  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return usage_error("no command given");
  std::string_view command = args[0];
  std::size_t operands = args.size() - 1;
  if (command == "hook-check" || command == "hook-idle") {
    if (operands != 0) return usage_error(std::string(command) + " takes no arguments");
    return command == "hook-check" ? quarv::run_hook_check() : quarv::run_hook_idle();
  }
  if (command == "deliver") {
    if (operands != 2) return usage_error("deliver takes a recipient id and a sender id");
    return quarv::run_deliver(args[1], args[2]);
  }
  return usage_error("unknown command " + quarv::quote_text(command));
}
