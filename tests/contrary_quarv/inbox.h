// The inbox as a way in for messages: deliver may leave its message there as
// an inbox file, and hook-check takes every inbox file into the agent's
// spool before the stand-in hands the spool's rows over. An inbox file is
// "<perch>/inbox/<nanoseconds>-<pid>.msg" holding "__REPLY_TO__:<sender>\n"
// and then the text.
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "command.h"

namespace contrary_quarv {

// deliver RECIPIENT SENDER with the text in `command.input`: the text goes
// into the recipient's inbox and .has-messages is raised. Sets
// command.result: exit 0, or 1 with one line on stderr for an id that is no
// plain name or a recipient that is not registered.
void deliver_to_inbox(Command& command);

// Moves every inbox file of the agent into its spool as a waiting row (text
// that is not UTF-8 with U+FFFD in place of the bytes that are not), each
// exactly once however many hook-checks run at once. Returns the names of
// the inbox files it saw but could not take (a spool that is someone else's
// database, say): they stay where they are, for the poll.
std::set<std::string> claim_inbox(const std::filesystem::path& perch);

// Whether an inbox file other than those `left` is in the agent's inbox:
// one delivered while hook-check ran.
bool inbox_has_arrivals(const std::filesystem::path& perch, const std::set<std::string>& left);

}  // namespace contrary_quarv
