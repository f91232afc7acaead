// deliver to an id that no agent has registered yet: kept, not refused. The
// host may send to an agent that is still starting; the message waits in a
// folder of that id, in a spool as deliver writes one, with .has-messages
// raised, and the agent finds it there once it registers.
#pragma once

#include "command.h"

namespace contrary_quarv {

// Whether `command` is a deliver this choice keeps: a recipient and a sender
// that are plain names, and no agent registered under the recipient's id.
bool keeps_for_later(const Command& command);

// Stores the message in `<quarvery>/<recipient>/spool.db` and raises the
// marker. Sets command.result: exit 0, or 1 with one line on stderr when the
// spool cannot take it (someone else's database, a failed write).
void keep_for_later(Command& command);

}  // namespace contrary_quarv
