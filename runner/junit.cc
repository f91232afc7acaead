/*
 * Renders a finished RunSummary as a single JUnit XML string and leaves writing it to the caller.
 * junit_report counts the outcomes first, because the totals are attributes of the opening
 * testsuite tag. It then appends an element for each result, followed by the ignored names and the
 * names the run never reached. Names and messages go through xml_escape, both in attributes and in
 * element bodies, while seconds gives times one fixed form.
 */
#include "runner/junit.h"

#include <cstdio>

#include "runner/report.h"
#include "text/utf8.h"

namespace hook_chain {
namespace {

// 1.5 s gives "1.500". The largest 64-bit nanosecond count is about 9.2e9 seconds, so 32 bytes
// hold any value.
std::string seconds(std::chrono::nanoseconds d) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3f", std::chrono::duration<double>(d).count());
  return buffer;
}

// Without a newline, find returns npos and substr keeps the whole text.
std::string first_line(std::string_view text) {
  return std::string(text.substr(0, text.find('\n')));
}

}  // namespace

std::string xml_escape(std::string_view raw) {
  // Decoding comes first so that the loop can go byte by byte: in valid UTF-8 no byte of a
  // multi-byte character equals an ASCII one.
  const std::string text = decode_utf8_lossy(raw);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because where char is signed the bytes from 0x80 up would be negative and pass the
    // c < 0x20 test below.
    const auto c = static_cast<unsigned char>(text[i]);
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
      // Kept as character references so attribute values keep their lines.
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      case '\t':
        out += "&#9;";
        break;
      default:
        // An escape byte becomes the four characters \x1B, which with the terminating null fit the
        // buffer.
        if (c < 0x20 || c == 0x7F) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
          out += buffer;
        } else if (c == 0xEF && i + 2 < text.size() && text[i + 1] == '\xBF' &&
                   (text[i + 2] == '\xBE' || text[i + 2] == '\xBF')) {
          out += "\xEF\xBF\xBD";  // U+FFFE and U+FFFF are not XML characters
          // Steps over the two continuation bytes; the loop's own ++i accounts for the lead byte.
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string junit_report(const RunSummary& summary, std::string_view suite_name) {
  size_t failures = 0, errors = 0;
  for (const auto& r : summary.results) {
    // Tested before passed, since run_one also sets passed to false on an interrupted case, which
    // must count once, as an error.
    if (r.interrupted)
      ++errors;
    else if (!r.passed)
      ++failures;
  }
  // Skipped cases have no entry in results, so they are added to the tests total: 5 results, 2
  // ignored and 1 not started give tests 8, skipped 3.
  const size_t skipped = summary.ignored.size() + summary.not_started_names.size();
  const std::string suite = xml_escape(suite_name);
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += "<testsuites>\n<testsuite name=\"" + suite + "\" tests=\"" +
         std::to_string(summary.results.size() + skipped) + "\" failures=\"" +
         std::to_string(failures) + "\" errors=\"" + std::to_string(errors) + "\" skipped=\"" +
         std::to_string(skipped) + "\" time=\"" + seconds(summary.elapsed) + "\">\n";
  for (const auto& r : summary.results) {
    xml += "<testcase classname=\"" + suite + "\" name=\"" + xml_escape(run_name(r)) +
           "\" time=\"" + seconds(r.elapsed) + "\"";
    // A passed case that carries output does not take this short form; it falls through to get its
    // system-err element.
    if (r.passed && !r.interrupted && r.output.empty()) {
      xml += "/>\n";
      continue;
    }
    xml += ">\n";
    if (r.interrupted) {
      // The suite's own kill: an error of the run, never a failure of the tool.
      const std::string why = "interrupted by " + signal_name(summary.interrupted_by);
      xml += "<error message=\"" + xml_escape(why) + "\" type=\"interrupted\">" +
             xml_escape(r.message) + "</error>\n";
    } else if (!r.passed) {
      xml += "<failure message=\"" + xml_escape(first_line(r.message)) + "\">" +
             xml_escape(r.message) + "</failure>\n";
    }
    // The tool commands the case ran, as the failure report shows them.
    if (!r.output.empty()) xml += "<system-err>" + xml_escape(r.output) + "</system-err>\n";
    xml += "</testcase>\n";
  }
  for (const auto& name : summary.ignored)
    xml += "<testcase classname=\"" + suite + "\" name=\"" + xml_escape(name) +
           "\" time=\"0.000\">\n<skipped message=\"ignored\"/>\n</testcase>\n";
  for (const auto& name : summary.not_started_names)
    xml += "<testcase classname=\"" + suite + "\" name=\"" + xml_escape(name) +
           "\" time=\"0.000\">\n<skipped message=\"" +
           xml_escape("not started: the run was interrupted by " +
                      signal_name(summary.interrupted_by)) +
           "\"/>\n</testcase>\n";
  xml += "</testsuite>\n</testsuites>\n";
  return xml;
}

}  // namespace hook_chain
