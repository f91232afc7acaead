// Trimming by the Unicode White_Space property (25 code points), which is
// wider than isspace(): a tool that pads its output with U+00A0 or U+3000
// still counts as silent. Pure functions on valid UTF-8; thread-safe.
#pragma once

#include <string_view>

namespace hook_chain {

bool is_unicode_white_space(char32_t c);

// `text` without leading and trailing White_Space; a view into `text`.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace hook_chain
