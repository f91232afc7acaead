// Line ends as an XML parser reads them: CR LF and a lone CR become LF.
// A body handed over in XML comes back so, whatever the tool wrote.
// Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace hook_chain {

std::string xml_line_ends(std::string_view text);

}  // namespace hook_chain
