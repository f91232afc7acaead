// What a day's texts and names are made of: message texts over the whole of
// Unicode (every line end, C0 and C1 controls, joiners, combining marks,
// characters outside the BMP, XML and JSON specials, white space at the
// edges, up to several MiB, some non-ASCII throughout or with a multibyte
// character across every power of two of their size), agent ids and session ids of many
// shapes, some of them prefixes of each other. Each is drawn from a few
// choices (a shape, a length, a content seed), so shrinking a choice to 0
// gives the plainest, shortest form. Not thread-safe (the stream is not).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "explore/choices.h"

namespace hook_chain::explore {

// A message text holding `tag` somewhere (the start, when shrunk).
std::string draw_text(ChoiceStream& choices, const std::string& tag);

// An agent id unlike every id in `taken` (on Windows also without regard to
// case, as its file names are); sometimes an id of `taken` with more after it.
// Ids are names a tool may insist on: ASCII letters, digits, '-', '_', '.'.
std::string draw_agent_id(ChoiceStream& choices, const std::vector<std::string>& taken);

// A session id unlike every one in `taken`; sometimes one of them with more
// after it, or one of them with less, or one equal to one of them only under
// a careless comparison (case, normalisation form, a compatibility
// character, white space at an edge, a JSON escape's text).
// With `near_percent`, one time in 100 / near_percent (when a session is
// taken) it is always such a near-equivalent.
std::string draw_session_id(ChoiceStream& choices, const std::vector<std::string>& taken,
                            unsigned near_percent = 0);

// The sender of a planted spool row: any text, as other writers may put there.
std::string draw_row_sender(ChoiceStream& choices);

// A sender id, shaped as agent ids are. Now and then one equal to the
// commonest sender but for case or separators, or `recipient` itself (an
// agent writing to itself), exactly or in other case.
std::string draw_sender(ChoiceStream& choices, const std::string& recipient);

// Every ASCII letter in lower case.
std::string in_lower_case(std::string text);
// Every ASCII letter in the other case: "Build-Agent" as "bUILD-aGENT".
std::string in_other_case(std::string id);

// Appends the UTF-8 form of `code_point`.
void append_utf8(std::string& out, uint32_t code_point);

}  // namespace hook_chain::explore
