// A talkative tool: log lines on stderr, coloured for a terminal, from every
// command whether it succeeds or not. Stderr is the tool's own; the host
// shows it to nobody.
#pragma once

#include <string>

namespace contrary_quarv {

// One dimmed "quarv[pid] <command>: <text>" line on stderr, straight away.
void chatter(const std::string& command, const std::string& text);

}  // namespace contrary_quarv
