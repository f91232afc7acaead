// Notes that code running inside a case leaves for the case's failure report,
// for facts an assertion cannot show: "hook-check was killed by SIGSEGV"
// explains a bare "left: -11". Notes are kept per thread, and the runner
// clears them when a case starts on that thread, so cases never see each
// other's notes.
#pragma once

#include <string>
#include <vector>

namespace hook_chain {

void add_case_note(std::string note);

// Returns the notes of the case running on this thread and forgets them.
std::vector<std::string> take_case_notes();

// Lines a case leaves for its verdict whether it passes or fails: what a
// long case did (exploration: what it drew and replayed). Per thread, like
// the notes.
void add_case_summary(std::string line);
std::vector<std::string> take_case_summary();

}  // namespace hook_chain
