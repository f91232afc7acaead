/*
 * Stores a message for a recipient with no registered perch, straight into a spool under that id.
 * keeps_for_later must hold before keep_for_later runs, since the latter uses args[1] as a
 * directory name without checking it again.
 */
#include "kept_for_later.h"

#include <ctime>
#include <system_error>

#include "home.h"
#include "markers.h"
#include "spool.h"

namespace fs = std::filesystem;

namespace contrary_quarv {

bool keeps_for_later(const Command& command) {
  return command.has(Choice::kKeepsForUnregistered) && command.is_deliver() &&
         command.perch.empty() && !command.quarvery.empty() && is_plain_name(command.args[1]) &&
         is_plain_name(command.args[2]);
}

void keep_for_later(Command& command) {
  const fs::path perch = command.quarvery / command.args[1];
  std::error_code ec;
  fs::create_directories(perch / "inbox", ec);
  const auto spool = Spool::open(perch / "spool.db", /*create=*/true);
  bool stored = spool && spool->begin_immediate();
  if (stored) {
    const Spool::Shape shape = spool->shape();
    // Table creation and insert share one transaction, so a failure at either step, or at the
    // commit, is rolled back as a whole.
    stored = (shape == Spool::Shape::kOurs ||
              (shape == Spool::Shape::kBlank && spool->create_messages_table())) &&
             spool->insert_waiting(command.args[2], command.input,
                                   static_cast<int64_t>(std::time(nullptr))) &&
             spool->commit();
    if (!stored) spool->rollback();
  }
  if (!stored) {
    command.result.code = 1;
    command.result.err = "quarv deliver: cannot keep the message for \"" + command.args[1] +
                         "\" in " + (perch / "spool.db").string() + "; send it again\n";
    return;
  }
  command.result.code = 0;
  command.result.err = "quarv deliver: no agent \"" + command.args[1] +
                       "\" is registered yet; the message waits for it\n";
  // Raised after the commit, so whoever sees the marker can find the row. A failure here leaves
  // the exit code at 0.
  raise_marker(perch / ".has-messages");
}

}  // namespace contrary_quarv
