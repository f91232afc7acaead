// UTF-8 decoding with replacement: turns the raw bytes a child printed into
// valid UTF-8 text, each maximal invalid subpart becoming one U+FFFD (the
// practice the Unicode standard recommends, so reports match other tools).
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace hook_chain {

std::string decode_utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Length in bytes of the well-formed sequence starting at bytes[0], or 0 when
// bytes[0] does not start one. Exposed for the trimming code.
size_t utf8_sequence_length(std::string_view bytes);

// Where to cut `bytes` at or just before `at` so that no UTF-8 sequence is
// split: `at` moves back over at most three continuation bytes (a longer run
// is no text, and cutting inside it splits nothing valid). `at` past the end
// is the end.
size_t utf8_cut_before(std::string_view bytes, size_t at);

}  // namespace hook_chain
