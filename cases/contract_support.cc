/*
 * Plants and counts rows in an agent's spool, launches a hook with a chosen event, and turns the
 * result into assertions. Each spool helper opens its own SpoolDatabase and closes it before
 * returning, so none of these connections is still open when a hook runs next. The hand-over
 * checks read stdout through handed_over_text, which throws on empty output, so silence has to be
 * tested before it is called. hand_over_all shows the full order: run, exit code, silence, text,
 * then the marker against the spool.
 */
#include "cases/contract_support.h"

#include "cases/handed_over.h"
#include "cases/spool_db.h"
#include "config/quarv_path.h"
#include "runner/assertions.h"
#include "sandbox/sandbox.h"
#include "text/utf8.h"
#include "text/white_space.h"

namespace hook_chain {

namespace fs = std::filesystem;

namespace {

// A body as a message names it: quoted, long ones cut after a few words,
// each CR shown as \r (on a terminal a raw one hides the text before it,
// and a body whose line ends changed must show them).
std::string named_body(std::string_view body) {
  constexpr size_t kKeep = 60;
  // The limit counts bytes: a body of 60 is shown whole, one of 61 is cut and followed by "(61
  // bytes)".
  const size_t cut = body.size() <= kKeep ? body.size() : utf8_cut_before(body, kKeep);
  std::string named = "\"";
  for (char c : body.substr(0, cut)) named += c == '\r' ? std::string("\\r") : std::string(1, c);
  if (cut < body.size()) return named + "...\" (" + std::to_string(body.size()) + " bytes)";
  return named + "\"";
}

}  // namespace

void plant_waiting(const fs::path& perch, const std::vector<PlantedMessage>& rows) {
  SpoolDatabase spool(perch / "spool.db");
  // Creates the table only if it is missing, so planting into an existing spool adds to its rows.
  spool.execute_batch(kCreateMessagesTable);
  // One transaction: one wait for the disk instead of one per row.
  spool.execute_batch("BEGIN");
  for (const auto& row : rows) {
    // The insert names no delivered value, so the column's default of 0 makes each row a waiting
    // one.
    SpoolStatement plant = spool.prepare(kPlantMessage);
    plant.bind_text(1, row.from);
    plant.bind_text(2, row.body);
    plant.bind_int64(3, 0);
    plant.bind_int64(4, 0);
    plant.step();
  }
  // If a row fails, the exception skips this commit and closing the connection rolls back, so
  // either all rows are planted or none.
  spool.execute_batch("COMMIT");
}

int64_t delivered_rows(const fs::path& perch) {
  return SpoolDatabase(perch / "spool.db").query_count(kCountDelivered);
}

int64_t waiting_rows(const fs::path& perch) {
  return SpoolDatabase(perch / "spool.db").query_count(kCountWaiting);
}

int64_t planted_row_state(const fs::path& perch, const std::string& body) {
  SpoolDatabase spool(perch / "spool.db");
  // -1 cannot be mistaken for a stored state, which is 0 or 1 here. When several rows share the
  // body, only one of them is read.
  SpoolStatement row = spool.prepare("SELECT delivered FROM messages WHERE body = ? LIMIT 1");
  row.bind_text(1, body);
  return row.step() ? row.column_int64(0) : -1;
}

HookOutput run_hook_with_event(const std::string& command, const fs::path& home,
                               const std::string& env_session, std::string event,
                               bool input_may_be_refused) {
  ToolLaunch launch;
  launch.program = QUARV_BIN;
  launch.args = {command};
  launch.home = home;
  launch.session_id = env_session;
  launch.input = std::move(event);
  launch.input_may_be_refused = input_may_be_refused;
  launch.spawn_failure = "failed to spawn " + command;
  launch.wait_failure = "failed to wait on " + command;
  return run_tool(launch);
}

size_t occurrences(std::string_view text, std::string_view needle) {
  size_t count = 0;
  // Resumes after the whole match: "aa" in "aaaa" is found at 0 and 2, giving 2.
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}

void expect_exit_zero(const HookOutput& out, std::string_view command, std::string_view promise) {
  HC_ASSERT_MSG(out.code == 0, std::string(promise) + ": " + std::string(command) +
                                   (out.code < 0 ? " was " : " exited with ") +
                                   describe_exit(out.code) + "; stderr: " + shown(out.stderr));
}

void expect_quiet(const HookOutput& out, std::string_view promise) {
  HC_ASSERT_MSG(trim_unicode_white_space(out.stdout).empty(),
                std::string(promise) + ", got: " + shown(out.stdout));
}

// Counts by substring, so no expected body may be part of another: with "msg 1" and "msg 10" both
// handed over, "msg 1" would count twice. Problems are gathered first, so one failure names every
// lost, repeated or foreign body.
std::string expect_handed_over(const HookOutput& out, const std::vector<std::string>& expected,
                               const std::vector<std::string>& foreign, std::string_view promise) {
  const std::string text = handed_over_text(out, promise);
  std::string problems;
  for (const auto& body : expected) {
    const size_t seen = occurrences(text, body);
    if (seen != 1)
      problems +=
          "; " + named_body(body) + " appeared " + std::to_string(seen) + " times instead of once";
  }
  for (const auto& body : foreign)
    if (occurrences(text, body) != 0)
      problems += "; " + named_body(body) + " does not belong to this agent but was handed over";
  HC_ASSERT_MSG(problems.empty(), std::string(promise) + problems + "; got: " + shown(out.stdout));
  return text;
}

std::string hand_over_all(const fs::path& home, const fs::path& perch, const std::string& session,
                          const std::vector<std::string>& bodies, std::string_view promise) {
  std::string all;
  std::vector<bool> seen(bodies.size(), false);
  // Each further round needs a body not seen before, so the loop ends after at most one call more
  // than there are bodies: four calls for three.
  for (int call = 1;; ++call) {
    HookOutput out = run_hook_check(home, session);
    expect_exit_zero(out, "hook-check", promise);
    if (trim_unicode_white_space(out.stdout).empty()) return all;
    const std::string text = handed_over_text(out, promise);
    // Added before the progress test, so a repeated hand-over still reaches the caller's count.
    // The line break keeps the texts of two calls apart.
    all += text + "\n";
    // A call that hands over nothing new ends the loop: the caller's count
    // then shows what was repeated or never came.
    bool progress = false;
    for (size_t i = 0; i < bodies.size(); ++i)
      if (!seen[i] && text.find(bodies[i]) != std::string::npos) seen[i] = progress = true;
    if (!progress) return all;
    // Opening a missing spool would create an empty file, and the count would then fail for want
    // of a table.
    if (path_exists(perch / "spool.db") && waiting_rows(perch) > 0)
      HC_ASSERT_MSG(path_exists(perch / ".has-messages"),
                    ".has-messages should stay raised while messages wait: hook-check call " +
                        std::to_string(call) + " handed over some and left " +
                        std::to_string(waiting_rows(perch)) +
                        " waiting in the spool, but cleared the marker");
  }
}

}  // namespace hook_chain
