#include "text/utf8.h"

namespace hook_chain {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// Counts how many bytes from the start form a valid prefix of a well-formed
// sequence (Unicode Table 3-7); `complete` tells whether that prefix is a
// whole character. An invalid lead byte is a prefix of length 0.
size_t valid_prefix(std::string_view s, bool& complete) {
  complete = false;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    complete = true;
    return 1;
  }
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  size_t i = 1;
  for (; i < need && i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : !is_continuation(b)) break;
  }
  complete = (i == need);
  return i;
}

}  // namespace

size_t utf8_sequence_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  bool complete;
  size_t n = valid_prefix(bytes, complete);
  return complete ? n : 0;
}

size_t utf8_cut_before(std::string_view bytes, size_t at) {
  if (at >= bytes.size()) return bytes.size();
  for (int back = 0; back < 3 && at > 0 && is_continuation(static_cast<unsigned char>(bytes[at]));
       ++back)
    --at;
  return at;
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t n = utf8_sequence_length(bytes.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Valid text is copied a run at a time, not a character at a time: a
  // flooding tool prints tens of mebibytes, and sanitizer builds pay for
  // every append.
  size_t run_start = 0;
  size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {  // ASCII, the common case
      ++i;
      continue;
    }
    bool complete;
    size_t n = valid_prefix(bytes.substr(i), complete);
    if (complete) {
      i += n;
      continue;
    }
    // A maximal subpart: the lead byte plus any valid continuation bytes
    // after it, or a lone bad byte; either way one replacement.
    out.append(bytes.substr(run_start, i - run_start));
    out.append(kReplacement);
    i += n == 0 ? 1 : n;
    run_start = i;
  }
  out.append(bytes.substr(run_start));
  return out;
}

}  // namespace hook_chain
