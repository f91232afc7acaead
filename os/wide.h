// UTF-8 <-> UTF-16 at the Windows API boundary: the suite keeps UTF-8
// std::string everywhere and converts only in the calls that take wide
// strings. Windows builds only. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace hook_chain {

// Invalid UTF-8 becomes U+FFFD, as MultiByteToWideChar does.
std::wstring to_wide(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string from_wide(std::wstring_view wide);

}  // namespace hook_chain
