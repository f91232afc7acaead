/*
 * Looks the name up as UTF-16 through _wgetenv and returns an owned UTF-8 copy of the value.
 */
#include <cstdlib>

#include "os/environment.h"
#include "os/wide.h"

namespace hook_chain {

std::optional<std::string> environment_variable(const char* name) {
  const wchar_t* value = ::_wgetenv(to_wide(name).c_str());
  if (value == nullptr) return std::nullopt;
  return from_wide(value);
}

}  // namespace hook_chain
