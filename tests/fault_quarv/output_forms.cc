/*
 * Turns a hook's JSON output into a list of sender and body pairs, and writes such a list back as
 * text in several forms. The two writers, element and flat_element, take the escaping style as a
 * function, so any of the escape functions can be paired with either layout. Reading looks for
 * message elements, which element writes and flat_element does not.
 */
#include "output_forms.h"

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

namespace fault_quarv {
namespace {

// Decodes one UTF-8 sequence at text[at] (the stand-in prints valid UTF-8).
char32_t next_code_point(const std::string& text, size_t& at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  // The lead byte gives the length, and the mask keeps its payload bits: E2 82 AC has length 3,
  // mask 0x0F, and yields 0x20AC.
  size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) c = (c << 6) | (byte(at + i) & 0x3F);
  at += length;
  return c;
}

}  // namespace

std::optional<std::vector<Handed>> parse_standin_output(const std::string& out) {
  // Blank output gives nullopt, which differs from an empty list: that means a context was there
  // but held no message elements.
  if (out.find_first_not_of(" \n") == std::string::npos) return std::nullopt;
  const auto document = nlohmann::json::parse(out);
  const std::string context = document["hookSpecificOutput"]["additionalContext"];
  pugi::xml_document xml;
  // Line ends as the stand-in wrote them: a form that writes the bodies anew
  // must not lose a CR the host would have read.
  xml.load_buffer(context.data(), context.size(),
                  (pugi::parse_default & ~pugi::parse_eol) | pugi::parse_ws_pcdata);
  std::vector<Handed> messages;
  for (const auto& message : xml.child("quarv_messages").children("message")) {
    // A body may be split over several text and CDATA nodes, as escape_cdata does, so their values
    // are joined in order.
    std::string body;
    for (const auto& part : message.children()) body += part.value();
    messages.push_back({message.attribute("from").value(), body});
  }
  return messages;
}

std::string escape_entities(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      // An XML reader turns a raw CR into a line feed, but keeps one written as a reference.
      case '\r':
        out += "&#13;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The alternation restarts with decimal on each call, so "<é" becomes "&#60;&#xE9;".
std::string escape_numeric(const std::string& text) {
  std::string out;
  bool hex = false;
  for (size_t at = 0; at < text.size();) {
    const size_t start = at;
    const char32_t c = next_code_point(text, at);
    // Plain ASCII stays as it is, so the seven cases' substring checks still see it.
    const bool special =
        c >= 0x80 || c == '<' || c == '>' || c == '&' || c == '"' || c == '\'' || c == '\r';
    if (!special) {
      out.append(text, start, at - start);
      continue;
    }
    // Decimal and hexadecimal in turn: a reader must take both.
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, hex ? "&#x%X;" : "&#%u;", static_cast<unsigned>(c));
    out += buffer;
    hex = !hex;
  }
  return out;
}

std::string escape_cdata(const std::string& text) {
  std::string out = "<![CDATA[";
  for (size_t at = 0;;) {
    const size_t end = text.find("]]>", at);
    if (end == std::string::npos) {
      out.append(text, at);
      break;
    }
    // Splits the terminator between two sections, so "a]]>b" becomes
    // "<![CDATA[a]]]]><![CDATA[>b]]>".
    out.append(text, at, end + 2 - at);
    out += "]]><![CDATA[";
    at = end + 2;
  }
  return out + "]]>";
}

std::string escape_nothing(const std::string& text) {
  return text;
}

// The sender sits in an attribute, where CDATA is not allowed, so it gets entities whatever the
// body's style.
std::string element(const std::vector<Handed>& messages, Escape escape) {
  std::string out = "<quarv_messages>\n";
  for (const auto& m : messages)
    out += "<message from=\"" + escape_entities(m.from) + "\">" + escape(m.body) + "</message>\n";
  return out + "</quarv_messages>";
}

// Here the sender is element text, so it takes the same escape as the body.
std::string flat_element(const std::vector<Handed>& messages, Escape escape) {
  std::string out = "<quarv_messages>";
  for (const auto& m : messages) out += "\nfrom " + escape(m.from) + ": " + escape(m.body);
  return out + "\n</quarv_messages>";
}

}  // namespace fault_quarv
