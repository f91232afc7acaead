// The part of a failure report that shows what the case's tool commands did:
// each command with its arguments, how it ended, how long it took, the tail of
// its stderr and the head of its stdout (those that failed first), then any
// sandbox kept for inspection.
// Everything a tool printed is made terminal-safe first. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "records/case_record.h"

namespace hook_chain {

inline constexpr size_t kStderrLines = 40;
inline constexpr size_t kStderrBytes = 8 * 1024;
inline constexpr size_t kStdoutBytes = 4 * 1024;

// Invalid UTF-8 becomes U+FFFD, and control characters other than line feed
// and tab are written as visible escapes (\x1B, \u{9B}), so printing the
// result can never move the cursor, recolour or retitle a terminal.
std::string terminal_safe(std::string_view raw);

// At most this many commands are shown in full in one report.
inline constexpr size_t kCommandBlocks = 12;

// The commands and kept sandboxes of `record`; empty when it holds neither.
// Commands that did not exit 0 come first, each in full up to kCommandBlocks
// and in brief beyond; then the last of those that exited 0, as many as fit
// in kCommandBlocks. A heading says how many ran when any is moved or left
// out. Stdout is left out when `message` (the assertion's text) already
// quotes it.
std::string command_report(const CaseRecord& record, std::string_view message);

// The line that ends a failed case's report: a POSIX shell command that runs
// the case's last tool command again, with the same arguments, stdin and
// added environment, against its kept home ("replay: ..."); or, when that
// home was removed, how to keep it. Empty when the case ran no command.
std::string replay_note(const CaseRecord& record);

// `command`'s stdin as one shell word for printf: bytes a terminal or a line
// would not carry are written as octal escapes. Exposed for tests.
std::string printf_word(std::string_view input);

}  // namespace hook_chain
