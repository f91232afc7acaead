/*
 * Narrows a view from both ends, one whole character at a time: utf8_sequence_length sizes it,
 * decode_at turns it into a code point and is_unicode_white_space judges it. Malformed bytes stop
 * either scan and stay in the result.
 */
#include "text/white_space.h"

#include "text/utf8.h"

namespace hook_chain {
namespace {

// `n` must be a nonzero result of utf8_sequence_length for `s`, as nothing here checks it: E3 80
// 80 with n = 3 gives 0x3000.
char32_t decode_at(std::string_view s, size_t n) {
  const auto b = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (n) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t n = utf8_sequence_length(text.substr(begin));
    if (n == 0 || !is_unicode_white_space(decode_at(text.substr(begin), n))) break;
    begin += n;
  }
  // Walk back to the start of the last character: continuation bytes are
  // 10xxxxxx, and every White_Space code point is at most 3 bytes long.
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && end - start < 3 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    size_t n = utf8_sequence_length(text.substr(start, end - start));
    // A length mismatch means these bytes are not one character, as when the three-byte walk stops
    // inside a 4-byte one; that is never white space.
    if (n != end - start || !is_unicode_white_space(decode_at(text.substr(start), n))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace hook_chain
