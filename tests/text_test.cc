/*
 * Checks the UTF-8 decoder, validator, cut finder and white space trimmer against inputs spelled
 * out as raw byte escapes, so the results don't hang on the source file's encoding. Decoding and
 * cutting are driven by tables whose rows carry a label, printed when that row fails. The tests
 * share only the constant replacement string and can run in any order.
 */
#include <gtest/gtest.h>

#include "text/utf8.h"
#include "text/white_space.h"

namespace hook_chain {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct Utf8Row {
  const char* what;
  std::string bytes;
  std::string decoded;
};

// Each maximal invalid subpart becomes exactly one U+FFFD (Unicode 15,
// section 3.9, tables 3-8 to 3-11).
TEST(DecodeUtf8Lossy, ReplacesEachMaximalSubpartOnce) {
  // A hex escape takes in every hex digit after it, so a literal is split where "a" or "b" follows
  // one. In the table 3-8 sample, F1 80 80, E1 80 and C2 are three truncated sequences, hence
  // three replacements before "b".
  const Utf8Row rows[] = {
      {"ascii and valid multibyte", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation bytes", "\x80\xBF", R + R},
      {"C0/C1 and F5+ never start a sequence", "\xC0\xAF\xC1\xBF\xF5\x80", R + R + R + R + R + R},
      {"truncated 3-byte sequence is one subpart",
       "\xE2\x82"
       "a",
       R + "a"},
      {"truncated 4-byte sequence is one subpart", "\xF0\x9F\x98", R},
      {"surrogate: ED A0 is invalid at the second byte", "\xED\xA0\x80", R + R + R},
      {"overlong E0 80 80", "\xE0\x80\x80", R + R + R},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"Unicode table 3-8 sample", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"truncation at end of input", "ok\xC3", "ok" + R},
  };
  for (const auto& row : rows) EXPECT_EQ(decode_utf8_lossy(row.bytes), row.decoded) << row.what;
}

TEST(IsValidUtf8, AcceptsOnlyWellFormedText) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("cache-agent \xE2\x80\x94 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("cache\xFF"));
  // The first two bytes of the dash accepted above: a truncated sequence is invalid even at the
  // end of input.
  EXPECT_FALSE(is_valid_utf8("\xE2\x80"));
}

TEST(Utf8CutBefore, NeverSplitsASequenceAndNeverWalksFarInJunk) {
  struct Row {
    const char* what;
    std::string_view bytes;
    size_t at, cut;
  };
  // The cut moves back three bytes at most, enough to reach a 4-byte lead from its last byte (4 to
  // 1). In the long run it therefore stops at 2, still among continuation bytes.
  const Row rows[] = {
      {"on an ASCII byte", "abcdef", 3, 3},
      {"inside a 2-byte sequence", "a\xC3\xA9" "b", 2, 1},
      {"inside a 4-byte sequence, last byte", "a\xF0\x9F\x98\x80" "b", 4, 1},
      {"on a lead byte", "a\xF0\x9F\x98\x80" "b", 1, 1},
      {"past the end", "abc", 10, 3},
      {"at the start of continuation bytes", "\x80\x80", 1, 0},
      {"a long run of continuation bytes", "a\x80\x80\x80\x80\x80", 5, 2},
  };
  for (const Row& row : rows) EXPECT_EQ(utf8_cut_before(row.bytes, row.at), row.cut) << row.what;
}

TEST(TrimUnicodeWhiteSpace, RemovesAllWhiteSpaceCodePointsAtBothEnds) {
  // The 25 White_Space code points, all of which must go.
  const std::string all_white =
      "\t\n\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x81\xE2\x80\x82\xE2\x80\x83"
      "\xE2\x80\x84\xE2\x80\x85\xE2\x80\x86\xE2\x80\x87\xE2\x80\x88\xE2\x80\x89\xE2\x80\x8A"
      "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";
  EXPECT_EQ(trim_unicode_white_space(all_white), "");
  // The space between x and y must survive.
  EXPECT_EQ(trim_unicode_white_space(all_white + "x y" + all_white), "x y");
  EXPECT_EQ(trim_unicode_white_space("\n\n  \n"), "");
}

TEST(TrimUnicodeWhiteSpace, KeepsLookAlikesThatAreNotWhiteSpace) {
  // U+200B ZERO WIDTH SPACE and U+FEFF are not White_Space; neither is U+FFFD.
  EXPECT_EQ(trim_unicode_white_space("\xE2\x80\x8B"), "\xE2\x80\x8B");
  EXPECT_EQ(trim_unicode_white_space(" \xEF\xBB\xBF "), "\xEF\xBB\xBF");
  EXPECT_EQ(trim_unicode_white_space(R + "\n"), R);
  // The emoji ends in byte 80, as U+3000 (E3 80 80) does, so trimming must match whole code
  // points, not single bytes.
  EXPECT_EQ(trim_unicode_white_space(" \xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(trim_unicode_white_space("."), ".");
}

}  // namespace
}  // namespace hook_chain
