// The run's bound on a tool command, apart from the rest of the driver so
// that setting it links nothing that needs the tool's path.
#include "driver/tool_time_limit.h"

#include <atomic>

namespace hook_chain {
namespace {

std::atomic<std::chrono::milliseconds::rep> time_limit_ms{kToolTimeLimit.count()};

}  // namespace

std::chrono::milliseconds tool_time_limit() {
  return std::chrono::milliseconds(time_limit_ms.load());
}

void set_tool_time_limit(std::chrono::milliseconds limit) {
  time_limit_ms.store(limit.count());
}

}  // namespace hook_chain
