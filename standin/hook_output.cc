#include "standin/hook_output.h"

#include <nlohmann/json.hpp>

namespace quarv {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// Length of the UTF-8 sequence starting at text[at], or 0 when the bytes there
// are not well-formed UTF-8 (overlong forms, surrogates and values above
// U+10FFFF included). `skip` receives how many bytes make up the ill-formed
// part, so one U+FFFD replaces each maximal ill-formed subpart.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at, std::size_t& skip) {
  unsigned char lead = static_cast<unsigned char>(text[at]);
  std::size_t trailing;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the first trailing byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    skip = 1;
    return 0;
  }
  std::size_t length = 1;
  for (std::size_t i = 0; i < trailing; ++i, low = 0x80, high = 0xBF) {
    if (at + length >= text.size()) break;
    unsigned char byte = static_cast<unsigned char>(text[at + length]);
    if (byte < low || byte > high) break;
    ++length;
  }
  if (length == trailing + 1) return length;
  skip = length;
  return 0;
}

// XML 1.0 forbids U+FFFE and U+FFFF even as character references.
bool is_noncharacter_fffe_ffff(std::string_view sequence) {
  return sequence == "\xEF\xBF\xBE" || sequence == "\xEF\xBF\xBF";
}

enum class XmlContext { kElementText, kAttributeValue };

// Appends `raw` escaped for XML. Bytes that cannot appear in an XML 1.0
// document at all (ill-formed UTF-8, C0 controls other than tab/LF/CR,
// U+FFFE/U+FFFF) become U+FFFD. Whitespace that an XML parser would normalise
// away (CR anywhere, tab/LF in attributes) is written as a character reference
// so the parsed text equals the stored text.
void append_xml_escaped(std::string& out, std::string_view raw, XmlContext context) {
  const bool attribute = context == XmlContext::kAttributeValue;
  for (std::size_t at = 0; at < raw.size();) {
    std::size_t skip = 0;
    std::size_t length = utf8_sequence_length(raw, at, skip);
    if (length == 0) {
      out += kReplacementCharacter;
      at += skip;
      continue;
    }
    std::string_view sequence = raw.substr(at, length);
    at += length;
    if (length > 1) {
      out += is_noncharacter_fffe_ffff(sequence) ? kReplacementCharacter : sequence;
      continue;
    }
    char c = sequence[0];
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':  // also keeps "]]>" out of the text
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\r':
        out += "&#13;";
        break;
      case '\t':
        out += attribute ? "&#9;" : "\t";
        break;
      case '\n':
        out += attribute ? "&#10;" : "\n";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += kReplacementCharacter;
        } else {
          out += c;
        }
    }
  }
}

}  // namespace

std::string render_hook_output(std::string_view hook_event_name,
                               const std::vector<SpoolMessage>& messages) {
  std::string context = "<quarv_messages>\n";
  for (const SpoolMessage& message : messages) {
    context += "<message id=\"" + std::to_string(message.id) + "\" from=\"";
    append_xml_escaped(context, message.from, XmlContext::kAttributeValue);
    context += "\">";
    append_xml_escaped(context, message.body, XmlContext::kElementText);
    context += "</message>\n";
  }
  context += "</quarv_messages>";

  // ordered_json keeps hookEventName ahead of additionalContext, as the host writes it.
  nlohmann::ordered_json output = {
      {"hookSpecificOutput",
       {{"hookEventName", hook_event_name}, {"additionalContext", std::move(context)}}}};
  // The context is valid UTF-8 by now; `replace` only guards the event name.
  return output.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace quarv
