// Entry point of the quarv stand-in: picks the command from argv. Kept free of
// any work before the command reads stdin, since hooks run at every step.
#include <string>
#include <string_view>
#include <vector>

#include "standin/commands.h"
#include "standin/diagnostic.h"
#include "standin/process_setup.h"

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
  const std::vector<std::string> arguments = quarv::prepare_process(argc, argv);
  std::vector<std::string_view> args(arguments.begin(), arguments.end());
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
