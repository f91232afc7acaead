#include "text/line_ends.h"

#include <algorithm>

namespace hook_chain {

std::string xml_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Runs without a CR are copied whole: texts run to megabytes.
  for (size_t i = 0; i < text.size();) {
    const size_t cr = std::min(text.find('\r', i), text.size());
    out.append(text, i, cr - i);
    if (cr == text.size()) break;
    out += '\n';
    i = cr + 1;
    if (i < text.size() && text[i] == '\n') ++i;
  }
  return out;
}

}  // namespace hook_chain
