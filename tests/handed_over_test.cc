// The contract cases' reading of hook output: every form the host reads is
// accepted with the same text, every form it cannot read is refused with a
// message that names the promise and what is wrong.
// GoogleTest first: on Windows the driver's header takes back the stdout and
// stderr macros that GoogleTest's headers use.
// clang-format off
#include <gtest/gtest.h>

#include "cases/handed_over.h"
#include "runner/assertions.h"
// clang-format on

namespace hook_chain {
namespace {

// Only the stdout text varies from row to row; the other two members stay an empty string and 0,
// so what a row shows depends on its text alone.
HookOutput printed(std::string stdout_text) {
  return HookOutput{std::move(stdout_text), "", 0};
}

// Each row goes through handed_over_text and its result is compared whole, so entities, white
// space and line ends must match byte for byte.
TEST(HandedOver, AcceptsEveryFormTheHostReads) {
  struct Row {
    const char* form;
    std::string stdout_text;
    std::string text;  // the element's text content
  };
  const Row rows[] = {
      {"compact, message elements",
       R"({"hookSpecificOutput":{"additionalContext":"<quarv_messages><message from=\"a\">x &amp; y</message></quarv_messages>"}})",
       "x & y"},
      {"indented, members reordered, white space around",
       "\n \xC2\xA0{\n  \"other\": 1,\n  \"hookSpecificOutput\": {\n    \"additionalContext\": "
       "\"<quarv_messages>hi</quarv_messages>\"\n  }\n}\n\n",
       "hi"},
      {"\\u escapes for markup and non-ASCII",
       R"({"hookSpecificOutput":{"c":"\u003cquarv_messages\u003ecaf\u00e9 \ud83d\ude00\u003c/quarv_messages\u003e"}})",
       "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"prose around the element",
       R"({"hookSpecificOutput":{"c":"New mail: <quarv_messages>body</quarv_messages> Reply soon."}})",
       "body"},
      {"element in another member",
       R"({"hookSpecificOutput":{},"systemMessage":"<quarv_messages>elsewhere</quarv_messages>"})",
       "elsewhere"},
      {"CDATA split around ]]>",
       R"({"hookSpecificOutput":{"c":"<quarv_messages><![CDATA[a]]]]><![CDATA[>b <c>]]></quarv_messages>"}})",
       "a]]>b <c>"},
      {"decimal and hexadecimal references",
       R"({"hookSpecificOutput":{"c":"<quarv_messages>&#60;&#x3E;&#233;&#x1F600;</quarv_messages>"}})",
       "<>\xC3\xA9\xF0\x9F\x98\x80"},
      {"line ends as written, raw or as references",
       R"({"hookSpecificOutput":{"c":"<quarv_messages>a\r\nb&#13;&#10;c\rd&#13;e\n</quarv_messages>"}})",
       "a\r\nb\r\nc\rd\re\n"},
      {"attributes and nested shape contribute no text",
       R"({"hookSpecificOutput":{"c":"<quarv_messages n=\"2\"><m from=\"s\"><b>one</b></m>\n<m>two</m></quarv_messages>"}})",
       "one\ntwo"},
  };
  for (const auto& row : rows) {
    // A refusal arrives as an exception; catching it inside the loop names the form and lets the
    // remaining rows still run.
    try {
      EXPECT_EQ(handed_over_text(printed(row.stdout_text), "promise"), row.text) << row.form;
    } catch (const AssertionFailure& e) {
      ADD_FAILURE() << row.form << ": " << e.what();
    }
  }
}

// Each row must make handed_over_text throw, and the message is checked at its start for the
// promise and reason, then for the output it quotes.
TEST(HandedOver, RefusesWhatTheHostCannotRead) {
  struct Row {
    std::string stdout_text;
    // Compared as a prefix of what follows the promise, so a row may stop at "(" where the
    // parser's own detail begins.
    const char* reason;
  };
  // Two elements are refused even when they are identical, and a second end tag after a complete
  // element makes it malformed rather than being passed over.
  const Row rows[] = {
      {" \n", "stdout is empty: nothing was handed over"},
      {R"({"hookSpecificOutput":{}} {})", "stdout is not exactly one JSON value"},
      {R"({"hookSpecificOutput":{"c":"a "quoted" b"}})", "stdout is not exactly one JSON value"},
      {R"(["<quarv_messages>x</quarv_messages>"])",
       "stdout is JSON but not an object with the member hookSpecificOutput"},
      {R"({"output":{"c":"<quarv_messages>x</quarv_messages>"}})",
       "stdout is JSON but not an object with the member hookSpecificOutput"},
      {R"({"hookSpecificOutput":{"c":"quarv_messages: x"}})",
       "no string in the JSON holds a quarv_messages element"},
      {R"({"hookSpecificOutput":{"a":"<quarv_messages>x</quarv_messages>","b":"<quarv_messages>x</quarv_messages>"}})",
       "2 strings in the JSON hold a quarv_messages element; the host needs exactly one"},
      {R"({"hookSpecificOutput":{"c":"<quarv_messages>a < b</quarv_messages>"}})",
       "the quarv_messages element is not well-formed XML ("},
      {R"({"hookSpecificOutput":{"c":"<quarv_messages>x</quarv_messages> y</quarv_messages>"}})",
       "the quarv_messages element is not well-formed XML ("},
      {R"({"hookSpecificOutput":{"c":"<quarv_messages>a ]]> b</quarv_messages>"}})",
       "the quarv_messages element is not well-formed XML (\"]]>\" in text outside a CDATA "
       "section)"},
      {R"({"hookSpecificOutput":{"c":"<quarv_messages>x"}})",
       "the quarv_messages element has no end tag"},
  };
  for (const auto& row : rows) {
    try {
      handed_over_text(printed(row.stdout_text), "the promise");
      // Reached only when nothing was thrown, which means the bad output was accepted.
      ADD_FAILURE() << "accepted " << row.stdout_text;
    } catch (const AssertionFailure& e) {
      const std::string message = e.what();
      // Searching backwards from position 0 can match only at the start, so this is a starts-with
      // test.
      EXPECT_EQ(message.rfind("the promise: " + std::string(row.reason), 0), 0u) << message;
      EXPECT_NE(message.find("; got: " + row.stdout_text), std::string::npos) << message;
    }
  }
}

TEST(HandedOver, LongOutputIsShownShortenedWithItsSize) {
  EXPECT_EQ(shown("short"), "short");
  // Multi-byte characters throughout: the cuts must not split one.
  std::string long_text;
  // 4000 characters of two bytes each make 8000 bytes, the size the marker must name; a count of
  // characters would say 4000.
  for (int i = 0; i < 4000; ++i) long_text += "\xC3\xA9";
  const std::string view = shown(long_text);
  EXPECT_LT(view.size(), 4300u);
  EXPECT_NE(view.find(" of 8000 bytes left out ...]"), std::string::npos) << view;
  // A lead byte directly before a line break would be a character cut in half.
  EXPECT_EQ(view.find("\xC3\n"), std::string::npos);
  EXPECT_EQ(view.rfind("\xC3\xA9", 0), 0u);
  // The end of the text is kept as well as its start, and its last character is whole.
  EXPECT_EQ(view.substr(view.size() - 2), "\xC3\xA9");
}

}  // namespace
}  // namespace hook_chain
