#include "inbox.h"

#include <unistd.h>

#include <ctime>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "file_util.h"
#include "home.h"
#include "markers.h"
#include "spool.h"
#include "text/utf8.h"

namespace contrary_quarv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReplyTo = "__REPLY_TO__:";

struct InboxMessage {
  std::string sender;
  std::string text;
};

InboxMessage parse_inbox_file(std::string_view content) {
  InboxMessage message{"unknown", std::string(content)};
  if (!content.starts_with(kReplyTo)) return message;
  const size_t line_end = content.find('\n');
  if (line_end == std::string_view::npos) return message;
  message.sender = content.substr(kReplyTo.size(), line_end - kReplyTo.size());
  message.text = content.substr(line_end + 1);
  return message;
}

void refuse(Command& command, const std::string& why) {
  command.result.code = 1;
  command.result.err = "quarv deliver: " + why + "\n";
}

// An inbox file taken out of the inbox, under a name of its own in claimed/.
struct Taken {
  fs::path claimed;
  std::string name;  // its name in the inbox
};

// Puts taken files back where they were, for the poll or the next hook-check.
void give_back(const fs::path& inbox, const std::vector<Taken>& taken,
               std::set<std::string>& left) {
  for (const Taken& t : taken) {
    ::rename(t.claimed.c_str(), (inbox / t.name).c_str());
    left.insert(t.name);
  }
}

}  // namespace

void deliver_to_inbox(Command& command) {
  const std::string& recipient = command.args[1];
  const std::string& sender = command.args[2];
  for (const auto& [role, id] : {std::pair{"recipient", &recipient}, {"sender", &sender}})
    if (!is_plain_name(*id))
      return refuse(command, std::string(role) + " id \"" + *id +
                                 "\" is not a plain name; use only letters, digits, '-', '_' "
                                 "and '.'");
  const fs::path perch = registered_perch(command.quarvery, recipient);
  if (perch.empty())
    return refuse(command, "no agent \"" + recipient + "\" is registered; check the recipient id");

  const fs::path inbox = perch / "inbox";
  std::error_code ec;
  fs::create_directories(inbox, ec);
  const std::string name =
      std::to_string(nanoseconds_now()) + "-" + std::to_string(::getpid()) + ".msg";
  // Written under a name the poll and hook-check pass over, then renamed:
  // whoever lists the inbox finds the whole message or none of it.
  if (!replace_whole(inbox / name, std::string(kReplyTo) + sender + "\n" + command.input))
    return refuse(command, "cannot write " + (inbox / name).string() + "; send the message again");
  // Raised after the file is in place, so whoever sees the marker finds it.
  command.result.code = 0;
  // Not a failed delivery when the marker cannot be raised: the message
  // waits all the same, and its agent's next hook-check takes it.
  if (!raise_marker(perch / ".has-messages"))
    command.result.err = "quarv deliver: message stored, but .has-messages could not be raised\n";
}

std::set<std::string> claim_inbox(const fs::path& perch) {
  std::set<std::string> left;
  const fs::path inbox = perch / "inbox";
  const std::vector<fs::path> files = msg_files(inbox);
  if (files.empty()) return left;
  const fs::path claimed_dir = perch / "claimed";
  std::error_code ec;
  fs::create_directories(claimed_dir, ec);

  // The rename is the claim: of two hook-checks at once, one moves a file
  // and the other finds it gone, so no message becomes two rows.
  std::vector<Taken> taken;
  const std::string prefix = std::to_string(::getpid()) + "-";
  for (const fs::path& file : files) {
    Taken t{claimed_dir / (prefix + file.filename().string()), file.filename().string()};
    if (::rename(file.c_str(), t.claimed.c_str()) == 0)
      taken.push_back(std::move(t));
    else if (errno != ENOENT)
      left.insert(t.name);
  }
  if (taken.empty()) return left;

  const auto spool = Spool::open(perch / "spool.db", /*create=*/true);
  if (!spool || !spool->begin_immediate()) {
    give_back(inbox, taken, left);
    return left;
  }
  // As deliver does: a table only in a blank file; a file holding anything
  // else is someone else's database and gets nothing of ours.
  const Spool::Shape shape = spool->shape();
  bool stored = shape == Spool::Shape::kOurs ||
                (shape == Spool::Shape::kBlank && spool->create_messages_table());
  const auto now = static_cast<int64_t>(std::time(nullptr));
  for (size_t i = 0; stored && i < taken.size(); ++i) {
    const std::optional<std::string> content = read_whole(taken[i].claimed);
    if (!content) {
      stored = false;
      break;
    }
    const InboxMessage message = parse_inbox_file(*content);
    stored = spool->insert_waiting(hook_chain::decode_utf8_lossy(message.sender),
                                   hook_chain::decode_utf8_lossy(message.text), now);
  }
  if (!stored || !spool->commit()) {
    spool->rollback();
    give_back(inbox, taken, left);
    return left;
  }
  // Unlinked only once the rows are committed: a message is in the inbox,
  // in claimed/ or in the spool at every moment.
  for (const Taken& t : taken) ::unlink(t.claimed.c_str());
  return left;
}

bool inbox_has_arrivals(const fs::path& perch, const std::set<std::string>& left) {
  for (const fs::path& file : msg_files(perch / "inbox"))
    if (!left.count(file.filename().string())) return true;
  return false;
}

}  // namespace contrary_quarv
