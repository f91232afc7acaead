/*
 * Converts through u8string(), then copies its char8_t units one by one into chars.
 */
#include "text/path_text.h"

namespace hook_chain {

std::string utf8_path(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace hook_chain
