// What the contract cases share beyond the fixtures and the driver: planting
// and counting spool rows, running a hook with an event of the case's own,
// and the checks that judge a hand-over. Failures name the promise that
// broke and show what the tool printed. Thread-safe; nothing is shared
// between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "driver/hook_driver.h"

namespace hook_chain {

struct PlantedMessage {
  std::string from;
  std::string body;
};

// Creates <perch>/spool.db if needed and plants the rows as waiting messages,
// in one transaction; the connection is closed again before this returns.
void plant_waiting(const std::filesystem::path& perch, const std::vector<PlantedMessage>& rows);

// Rows of <perch>/spool.db with delivered = 1 / delivered = 0.
int64_t delivered_rows(const std::filesystem::path& perch);
int64_t waiting_rows(const std::filesystem::path& perch);
// `delivered` of the row of <perch>/spool.db that holds `body`, or -1 when
// none does. Where a tool may keep messages of its own in the spool, this is
// what the suite can judge: the rows it planted.
int64_t planted_row_state(const std::filesystem::path& perch, const std::string& body);

// `QUARV_BIN <command>` in `home` with `event` as the whole of stdin and
// QUARV_SESSION_ID set to `env_session`. With `input_may_be_refused`, a tool
// that stops reading the event and exits is judged by what it did, not by
// the suite's failed write.
HookOutput run_hook_with_event(const std::string& command, const std::filesystem::path& home,
                               const std::string& env_session, std::string event,
                               bool input_may_be_refused = false);

// Runs hook-check until it prints nothing or hands over none of `bodies` it
// had not handed over before (a tool may hand over in batches), asserting exit
// 0 and, after each call that leaves messages waiting in the spool, a raised
// .has-messages. Returns the handed-over text of every call.
std::string hand_over_all(const std::filesystem::path& home, const std::filesystem::path& perch,
                          const std::string& session, const std::vector<std::string>& bodies,
                          std::string_view promise);

// Non-overlapping occurrences of `needle` in `text`.
size_t occurrences(std::string_view text, std::string_view needle);

// Asserts exit code 0, naming the command and how it ended otherwise.
void expect_exit_zero(const HookOutput& out, std::string_view command, std::string_view promise);

// Asserts stdout is empty after trimming Unicode white space.
void expect_quiet(const HookOutput& out, std::string_view promise);

// Asserts the hand-over holds each text of `expected` exactly once (line ends
// read as XML reads them) and none of `foreign`; returns the handed-over text.
std::string expect_handed_over(const HookOutput& out, const std::vector<std::string>& expected,
                               const std::vector<std::string>& foreign, std::string_view promise);

}  // namespace hook_chain
