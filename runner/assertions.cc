#include "runner/assertions.h"

#include <string_view>

namespace hook_chain::detail {

std::string where(const char* file, int line) {
  std::string_view path(file);
  // Source paths are absolute in the build; the file name is enough to find it.
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path) + ":" + std::to_string(line);
}

void fail_condition(const char* text, const char* file, int line) {
  throw AssertionFailure("assertion failed: " + std::string(text) + " at " + where(file, line));
}

}  // namespace hook_chain::detail
