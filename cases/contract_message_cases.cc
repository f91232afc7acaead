// Contract cases on what becomes of a message: deliver keeps the text it is
// given, every waiting message reaches the agent however many wait and
// wherever they came from, and .has-messages tells the truth after every
// command. Every case builds its data when it runs.
#include <array>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "cases/contract_support.h"
#include "cases/contract_table.h"
#include "cases/deliver.h"
#include "cases/spool_db.h"
#include "runner/assertions.h"
#include "sandbox/sandbox.h"

namespace hook_chain {
namespace {

namespace fs = std::filesystem;

// Follows message text from deliver or a planted row to the output of hook-check, and checks what
// is left in the perch. The text cases come from a table: an index sequence turns each row into
// its own instance of one template, which delivers the text and expects it back. The cases with
// many messages gather the output through hand_over_all and let miscounted compare how often each
// body appears. The last case alternates deliver and the hooks in one home and looks at the marker
// between them, so its steps depend on their order.
std::string text_with_blank_lines() {
  return "  two spaces before the first line\n\n\n    four before the fourth line\n \t a space "
         "and a tab before the last\n\n";
}

// Every line that is not blank starts with at least one tab, so removing a common indent would
// change the text, as would dropping the empty line in the middle.
std::string tab_indented_block() {
  return "\tint main() {\n\t\tif (ready)\n\t\t\treturn 0;\n\n\t\treturn 1;\n\t}\n";
}

// Numbered lines, so a text cut at a pipe's size, doubled or reordered differs.
std::string text_of_one_mebibyte() {
  std::string text;
  // The loop stops after the line that reaches 1048576 bytes, and a line is at most 49 bytes long
  // here, so the extra 64 cover the overshoot.
  text.reserve((1u << 20) + 64);
  for (int line = 1; text.size() < (1u << 20); ++line)
    text += "  delivered line " + std::to_string(line) + " of a text of one mebibyte\n";
  return text;
}

// Valid UTF-8 that a careless decoder takes for damage: a byte order mark,
// U+FFFD itself, C1 controls, a private-use character of the last plane, a
// zero-width joiner and a combining accent.
std::string odd_but_valid_utf8() {
  // A hex escape takes in every hex digit that follows it, so the literal must be split before the
  // "b": joined, \x8D and b would be read as one escape. The text has no final line feed, so it is
  // expected back whole.
  return "\xEF\xBB\xBF"
         "starts with a byte order mark; \xEF\xBF\xBD is a character here; C1 \xC2\x85 and "
         "\xC2\x9F; last plane \xF4\x8F\xBF\xBD; a\xE2\x80\x8D"
         "b; e\xCC\x81";
}

struct DeliveredText {
  const char* case_name;
  const char* agent_id;
  const char* session_id;
  // A function instead of a string keeps the table constexpr and leaves the building of the large
  // text to the case that needs it.
  std::string (*text)();
};

// The size is written out: a row added needs a larger number, and a number too large would leave
// rows of null pointers that still become cases.
constexpr std::array<DeliveredText, 4> kTexts = {{
    {"deliver_keeps_text_with_indentation_and_blank_lines", "blank-lines-agent",
     "test-session-text-046", text_with_blank_lines},
    {"deliver_keeps_tab_indented_block", "tab-block-agent", "test-session-text-047",
     tab_indented_block},
    {"deliver_keeps_text_of_one_mebibyte", "text-mebibyte-agent", "test-session-text-048",
     text_of_one_mebibyte},
    {"deliver_keeps_odd_but_valid_utf8", "odd-utf8-agent", "test-session-text-049",
     odd_but_valid_utf8},
}};

// The row index is a template argument, so each instance is a plain function without parameters
// that a TestCase can hold.
template <size_t I>
void delivered_text_case() {
  const DeliveredText& row = kTexts[I];
  SandboxHome home = setup_home();
  setup_agent(home.path(), row.agent_id, row.session_id);
  const std::string text = row.text();

  HookOutput delivered = run_deliver(home.path(), row.agent_id, "text-sender", text);
  expect_exit_zero(delivered, "deliver", "deliver should store the text it is given");
  HookOutput out = run_hook_check(home.path(), row.session_id);

  const char* promise =
      "deliver should keep the text exactly (only a final line feed may go), and the next "
      "hook-check hand it over so";
  expect_exit_zero(out, "hook-check", promise);
  // At most one line feed is taken off: the text with blank lines ends in two, so one of them is
  // still expected in the output. The test for empty must come first, as back() needs a character.
  const bool final_line_feed = !text.empty() && text.back() == '\n';
  expect_handed_over(out, {final_line_feed ? text.substr(0, text.size() - 1) : text}, {}, promise);
}

template <size_t... I>
std::vector<TestCase> text_cases(std::index_sequence<I...>) {
  // The names can be passed on as they are, because they point to string literals, which live as
  // long as the program.
  return {TestCase{kTexts[I].case_name, delivered_text_case<I>, true}...};
}

// "waiting message #007 of 300": fixed width, so no body is part of another.
std::string numbered(const char* what, int n, int of) {
  // The longest text built here, "already delivered message #300 of 300", has 37 characters, well
  // within the buffer; snprintf would cut a longer one short.
  char text[96];
  std::snprintf(text, sizeof text, "%s #%03d of %d", what, n, of);
  return text;
}

// Bodies that appear other than exactly once in `text`, as a message lists them.
std::string miscounted(const std::string& text, const std::vector<std::string>& bodies,
                       size_t expected) {
  std::string out;
  size_t listed = 0;
  for (const auto& body : bodies) {
    const size_t seen = occurrences(text, body);
    if (seen == expected) continue;
    // Names the first five bodies and only counts the rest: with all 300 missing, the message
    // lists five and ends in "and 295 more". An empty result means that every count was as
    // expected.
    if (++listed <= 5) out += "; \"" + body + "\" " + std::to_string(seen) + " times";
  }
  if (listed > 5) out += "; and " + std::to_string(listed - 5) + " more";
  return out;
}

}  // namespace

std::vector<TestCase> delivered_text_cases() {
  return text_cases(std::make_index_sequence<kTexts.size()>());
}

void hook_check_hands_over_hundreds_of_waiting_messages() {
  constexpr int kEach = 300;
  SandboxHome home = setup_home();
  const std::string session = "test-session-hundreds-050";
  const auto perch = setup_agent(home.path(), "hundreds-agent", session);
  std::vector<PlantedMessage> old_rows, new_rows;
  std::vector<std::string> old_bodies, new_bodies;
  for (int n = 1; n <= kEach; ++n) {
    // The two wordings differ before the number, so counting "waiting message #007 of 300" does
    // not also count the old body with the same number.
    old_bodies.push_back(numbered("already delivered message", n, kEach));
    new_bodies.push_back(numbered("waiting message", n, kEach));
    old_rows.push_back({"old-sender", old_bodies.back()});
    new_rows.push_back({"new-sender", new_bodies.back()});
  }
  plant_waiting(perch, old_rows);
  // The update has no WHERE clause and marks every row in the table, so it must run after the old
  // rows are planted and before the new ones are.
  SpoolDatabase(perch / "spool.db").execute_batch("UPDATE messages SET delivered = 1");
  plant_waiting(perch, new_rows);
  write_marker(perch / ".has-messages");

  const char* promise =
      "hook-check should hand over every one of 300 waiting messages exactly once, in one call or "
      "in batches";
  const std::string text = hand_over_all(home.path(), perch, session, new_bodies, promise);
  // Expecting 1 catches new bodies that are lost or doubled; expecting 0 catches old ones handed
  // over again. Both reports go into one string, so a single test for empty covers them.
  const std::string problems = miscounted(text, new_bodies, 1) + miscounted(text, old_bodies, 0);
  HC_ASSERT_MSG(problems.empty(),
                std::string(promise) + " (and none of 300 delivered earlier)" + problems);
  // Looks at waiting rows only, since the delivered ones include the 300 marked by the case
  // itself.
  HC_ASSERT_MSG(waiting_rows(perch) == 0,
                "hook-check should mark every message it handed over delivered, got " +
                    std::to_string(waiting_rows(perch)) + " of 300 still waiting");
}

void hook_check_hands_over_deliveries_beside_waiting_rows() {
  SandboxHome home = setup_home();
  const std::string session = "test-session-beside-051";
  const auto perch = setup_agent(home.path(), "beside-agent", session);
  const std::vector<std::string> planted = {"Planted row one, waiting in the spool",
                                            "Planted row two, waiting in the spool"};
  plant_waiting(perch, {{"planted-sender", planted[0]}, {"planted-sender", planted[1]}});
  write_marker(perch / ".has-messages");
  const std::vector<std::string> sent = {"Delivered beside the waiting rows, first",
                                         "Delivered beside the waiting rows, second"};
  for (const auto& text : sent) {
    // The planted rows are already waiting when deliver runs, so a deliver that replaced or marked
    // them would show in the counts below.
    HookOutput delivered = run_deliver(home.path(), "beside-agent", "deliver-sender", text);
    expect_exit_zero(delivered, "deliver", "deliver should store the text it is given");
  }

  const char* promise =
      "hook-check should hand over delivered messages and rows already waiting in the spool, "
      "each exactly once";
  std::vector<std::string> all = planted;
  all.insert(all.end(), sent.begin(), sent.end());
  const std::string text = hand_over_all(home.path(), perch, session, all, promise);
  const std::string problems = miscounted(text, all, 1);
  HC_ASSERT_MSG(problems.empty(), std::string(promise) + problems);
  // Does not ask for a number of delivered rows: the two planted ones are known to be in the
  // spool, while where deliver keeps its own is left to the tool.
  HC_ASSERT_MSG(waiting_rows(perch) == 0, "hook-check should mark the planted rows delivered");
}

// The marker should go from raised by deliver, through hook-idle unchanged, to cleared by
// hook-check, and be raised again by the next deliver.
void has_messages_tells_the_truth_after_every_command() {
  SandboxHome home = setup_home();
  const std::string session = "test-session-marker-052";
  const auto perch = setup_agent(home.path(), "marker-agent", session);
  const fs::path marker = perch / ".has-messages";

  HookOutput first = run_deliver(home.path(), "marker-agent", "marker-sender", "First message");
  expect_exit_zero(first, "deliver", "deliver should store the text it is given");
  HC_ASSERT_MSG(path_exists(marker), ".has-messages should be raised by deliver");

  HookOutput idle = run_hook_idle(home.path(), session);
  expect_exit_zero(idle, "hook-idle", "hook-idle should always exit 0");
  HC_ASSERT_MSG(path_exists(marker),
                ".has-messages should stay raised after hook-idle while a message waits");

  HookOutput check = run_hook_check(home.path(), session);
  expect_exit_zero(check, "hook-check", "hook-check should always exit 0");
  expect_handed_over(check, {"First message"}, {},
                     "hook-check after hook-idle should hand over the waiting message");
  // This must hold before the second deliver: a marker left over from the first would make the
  // later check pass without deliver having raised anything.
  HC_ASSERT_MSG(!path_exists(marker),
                ".has-messages should be cleared by the hook-check that handed over every message");

  HookOutput second = run_deliver(home.path(), "marker-agent", "marker-sender", "Second message");
  expect_exit_zero(second, "deliver", "deliver should store the text it is given");
  HC_ASSERT_MSG(path_exists(marker),
                ".has-messages should be raised again by every deliver, also after a hook-check "
                "cleared it");
  HookOutput again = run_hook_check(home.path(), session);
  expect_exit_zero(again, "hook-check", "hook-check should always exit 0");
  // The first message was handed over in the earlier check, so its body is listed as one that must
  // not appear again.
  expect_handed_over(again, {"Second message"}, {"First message"},
                     "hook-check should hand over the second message only");
}

}  // namespace hook_chain
