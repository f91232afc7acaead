#include "cases/handed_over.h"

#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <vector>

#include "runner/assertions.h"
#include "text/utf8.h"
#include "text/white_space.h"

namespace hook_chain {
namespace {

constexpr size_t kShownHalf = 2048;

// The host gives the agent the JSON string, not what an XML parser makes of
// it: line ends stay as the tool wrote them (no parse_eol), white space
// between elements is text too, and only entities, references and CDATA
// need reading to compare a body.
constexpr unsigned kHostsReading = (pugi::parse_default & ~pugi::parse_eol) | pugi::parse_ws_pcdata;

[[noreturn]] void broken(std::string_view promise, const std::string& what, const HookOutput& out) {
  throw AssertionFailure(std::string(promise) + ": " + what + "; got: " + shown(out.stdout));
}

// Whether `text` holds a start tag of quarv_messages (not just the word).
size_t element_start(std::string_view text) {
  for (size_t at = text.find("<quarv_messages"); at != std::string_view::npos;
       at = text.find("<quarv_messages", at + 1)) {
    const size_t next = at + std::string_view("<quarv_messages").size();
    if (next < text.size() && (text[next] == '>' || text[next] == '/' || text[next] == ' ' ||
                               text[next] == '\t' || text[next] == '\n' || text[next] == '\r'))
      return at;
  }
  return std::string_view::npos;
}

// XML forbids "]]>" in text outside a CDATA section, though lenient parsers
// (pugixml among them) let it pass; a strict host parser would not.
bool has_stray_cdata_end(std::string_view element) {
  for (size_t at = 0; at < element.size();) {
    const size_t section = element.find("<![CDATA[", at);
    const size_t stray = element.find("]]>", at);
    if (stray < section) return true;
    if (section == std::string_view::npos) return false;
    const size_t section_end = element.find("]]>", section);
    if (section_end == std::string_view::npos) return false;  // the parser reports it
    at = section_end + 3;
  }
  return false;
}

void collect_holders(const nlohmann::json& value, std::vector<const std::string*>& holders) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (element_start(text) != std::string::npos) holders.push_back(&text);
  } else if (value.is_structured()) {
    for (const auto& item : value) collect_holders(item, holders);
  }
}

void append_text(const pugi::xml_node& node, std::string& out) {
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
      out += child.value();
    else if (child.type() == pugi::node_element)
      append_text(child, out);
  }
}

}  // namespace

std::string shown(std::string_view output) {
  if (output.size() <= 2 * kShownHalf + 64) return std::string(output);
  const size_t head_end = utf8_cut_before(output, kShownHalf);
  const size_t tail_start = utf8_cut_before(output, output.size() - kShownHalf);
  return std::string(output.substr(0, head_end)) + "\n[... " +
         std::to_string(tail_start - head_end) + " of " + std::to_string(output.size()) +
         " bytes left out ...]\n" + std::string(output.substr(tail_start));
}

std::string handed_over_text(const HookOutput& out, std::string_view promise) {
  if (trim_unicode_white_space(out.stdout).empty())
    broken(promise, "stdout is empty: nothing was handed over", out);
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(trim_unicode_white_space(out.stdout));
  } catch (const nlohmann::json::exception& e) {
    broken(promise, std::string("stdout is not exactly one JSON value (") + e.what() + ")", out);
  }
  if (!document.is_object() || !document.contains("hookSpecificOutput"))
    broken(promise, "stdout is JSON but not an object with the member hookSpecificOutput", out);

  std::vector<const std::string*> holders;
  collect_holders(document, holders);
  if (holders.empty()) broken(promise, "no string in the JSON holds a quarv_messages element", out);
  if (holders.size() > 1)
    broken(promise,
           std::to_string(holders.size()) +
               " strings in the JSON hold a quarv_messages element; the host needs exactly one",
           out);

  // The tool may write prose around the element: parse from its start tag to
  // the end of its last end tag.
  const std::string& holder = *holders.front();
  const size_t start = element_start(holder);
  const size_t close = holder.rfind("</quarv_messages>");
  const size_t self_closed = holder.find("/>", start);
  size_t end;
  if (close != std::string::npos && close > start)
    end = close + std::string_view("</quarv_messages>").size();
  else if (self_closed != std::string::npos && holder.find('>', start) == self_closed + 1)
    end = self_closed + 2;
  else
    broken(promise, "the quarv_messages element has no end tag", out);

  pugi::xml_document xml;
  const std::string_view element(holder.data() + start, end - start);
  const pugi::xml_parse_result parsed =
      xml.load_buffer(element.data(), element.size(), kHostsReading, pugi::encoding_utf8);
  if (!parsed)
    broken(promise,
           std::string("the quarv_messages element is not well-formed XML (") +
               parsed.description() + " at byte " + std::to_string(parsed.offset) +
               " of the element)",
           out);
  if (has_stray_cdata_end(element))
    broken(promise,
           "the quarv_messages element is not well-formed XML (\"]]>\" in text outside a CDATA "
           "section)",
           out);
  const pugi::xml_node root = xml.document_element();
  if (std::string_view(root.name()) != "quarv_messages" || root.next_sibling())
    broken(promise, "the text from <quarv_messages to its end tag is not one element", out);
  std::string text;
  append_text(root, text);
  return text;
}

}  // namespace hook_chain
