#include <unistd.h>

#include <optional>

#include "standin/agent_lookup.h"
#include "standin/commands.h"
#include "standin/diagnostic.h"
#include "standin/file_io.h"
#include "standin/hook_event.h"
#include "standin/hook_output.h"
#include "standin/spool.h"

namespace quarv {
namespace {

constexpr std::string_view kCommand = "hook-check";
constexpr std::string_view kDefaultEventName = "PostToolUse";

// Writes the agent's waiting messages to stdout and marks them delivered. The
// marks are made inside the transaction but committed only once stdout took
// the whole output, so a failed write leaves every message waiting.
void hand_over_waiting(const std::filesystem::path& perch, std::string_view event_name) {
  const std::filesystem::path spool_file = perch / "spool.db";
  // No spool means nothing was ever delivered; creating it is deliver's job.
  if (!path_exists(spool_file)) return;

  std::optional<SpoolConnection> spool;
  std::optional<ImmediateTransaction> transaction;
  std::vector<SpoolMessage> messages;
  try {
    spool.emplace(spool_file, SpoolConnection::Mode::kExisting);
    transaction.emplace(*spool);
    if (spool_is_blank(*spool)) return;  // a first deliver has not committed yet
    check_messages_table(*spool);
    messages = mark_waiting_delivered(*spool);
  } catch (const Failure& e) {
    throw Failure(std::string(e.what()) +
                  "; messages there stay undelivered until the file is repaired or moved aside");
  }
  if (messages.empty()) return;

  std::string output = render_hook_output(event_name, messages);
  if (int error = write_fully(STDOUT_FILENO, output); error != 0) {
    transaction->rollback();
    std::string problem =
        with_reason("cannot write " + std::to_string(messages.size()) + " message(s) to stdout",
                    error) +
        "; they stay waiting for the next hook";
    try {
      create_marker(perch / ".has-messages");
    } catch (const Failure& e) {
      problem += "; also " + std::string(e.what());
    }
    throw Failure(problem);
  }
  try {
    transaction->commit();
  } catch (const Failure& e) {
    throw Failure(std::string(e.what()) + "; the messages just printed will be printed again");
  }
}

}  // namespace

int run_hook_check() {
  run_reporting_failures(kCommand, [] {
    HookEvent event = read_hook_event(STDIN_FILENO);
    SessionAgent found = find_session_agent(qet_home(), event.session_id);
    const std::filesystem::path& perch = found.agent.perch;
    remove_marker(perch / ".idle-ready");
    // Cleared before the spool is read: a message delivered from here on
    // raises the marker again, so none is left waiting unannounced.
    remove_marker(perch / ".has-messages");
    hand_over_waiting(perch, event.event_name.value_or(std::string(kDefaultEventName)));
    if (found.cache_problem) print_diagnostic(kCommand, *found.cache_problem);
  });
  return 0;
}

}  // namespace quarv
