// The hook output of the stand-in taken apart and written again in other
// forms, for fault_quarv: forms the host accepts just as well (entities,
// character references, CDATA, another inner shape) and forms it cannot read
// (no escaping at all). Pure functions; test code only.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace fault_quarv {

struct Handed {
  std::string from;
  std::string body;
};

// The messages in the stand-in's output, or nullopt when it printed none.
std::optional<std::vector<Handed>> parse_standin_output(const std::string& out);

// How a body (or a sender) is written inside the element.
std::string escape_entities(const std::string& text);
std::string escape_numeric(const std::string& text);  // markup and non-ASCII as &#N; or &#xN;
std::string escape_cdata(const std::string& text);    // ]]> split across two sections
std::string escape_nothing(const std::string& text);

using Escape = std::string (*)(const std::string&);

// <quarv_messages> with one <message from="..."> per message.
std::string element(const std::vector<Handed>& messages, Escape escape);
// <quarv_messages> with "from SENDER:" lines and no child elements.
std::string flat_element(const std::vector<Handed>& messages, Escape escape);

}  // namespace fault_quarv
