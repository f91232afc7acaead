#include <unistd.h>

#include <ctime>
#include <limits>

#include "standin/agent_lookup.h"
#include "standin/commands.h"
#include "standin/diagnostic.h"
#include "standin/file_io.h"
#include "standin/spool.h"
#include "text/path_text.h"

namespace quarv {
namespace {

using hook_chain::utf8_path;

constexpr std::string_view kCommand = "deliver";

void require_plain_name(std::string_view role, std::string_view id) {
  if (!is_plain_name(id))
    throw Failure(std::string(role) + " id " + quote_text(id) +
                  " is not a plain name; use only letters, digits, '-', '_' and '.'");
}

void store_message(const std::filesystem::path& spool_file, std::string_view sender,
                   std::string_view body) {
  SpoolConnection spool(spool_file, SpoolConnection::Mode::kCreateIfMissing);
  ImmediateTransaction transaction(spool);
  // Tables are only ever added to a blank file: a file holding anything else
  // is someone else's database and is left alone.
  if (spool_is_blank(spool)) {
    create_messages_table(spool);
  } else {
    check_messages_table(spool);
  }
  insert_message(spool, sender, body, static_cast<std::int64_t>(std::time(nullptr)));
  transaction.commit();
}

}  // namespace

int run_deliver(std::string_view recipient, std::string_view sender) {
  bool stored = run_reporting_failures(kCommand, [&] {
    // Read before any check, so a refused sender never meets a closed pipe.
    std::string body = read_stream(STDIN_FILENO, std::numeric_limits<std::size_t>::max()).data;
    require_plain_name("recipient", recipient);
    require_plain_name("sender", sender);
    const std::filesystem::path perch = quarvery_dir(qet_home()) / recipient;
    if (!regular_file_exists(perch / "info.json"))
      throw Failure("no agent " + quote_text(recipient) + " is registered (no " +
                    utf8_path(perch / "info.json") + "); check the recipient id and QET_HOME");

    try {
      store_message(perch / "spool.db", sender, body);
    } catch (const Failure& e) {
      throw Failure(std::string(e.what()) +
                    "; the message was not stored: repair or move the file aside and send again");
    }
    // Raised only after the commit, so whoever sees the marker finds the message.
    try {
      create_marker(perch / ".has-messages");
    } catch (const Failure& e) {
      // Not a failed delivery: the agent still gets the message at its next
      // hook, and a failure exit would only invite the sender to send it twice.
      print_diagnostic(kCommand, "message stored, but " + std::string(e.what()));
    }
  });
  return stored ? 0 : 1;
}

}  // namespace quarv
