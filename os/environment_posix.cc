/*
 * Copies getenv's result into an owned string; a variable set but empty gives "", not nullopt.
 */
#include <cstdlib>

#include "os/environment.h"

namespace hook_chain {

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace hook_chain
