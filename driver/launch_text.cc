/*
 * Words a time bound and the two ways a child can run past it.
 */
#include "driver/launch_text.h"

namespace hook_chain {

std::string format_limit(std::chrono::milliseconds limit) {
  // 60000 gives "60 s" and 0 gives "0 s"; 1500 stays "1500 ms", never rounded.
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

std::string timeout_text(std::chrono::milliseconds limit, bool exited) {
  if (exited)
    return "exited, but its stdout or stderr stayed open for " + format_limit(limit) +
           " (a background process it started still holds them)";
  return "did not exit within " + format_limit(limit);
}

}  // namespace hook_chain
