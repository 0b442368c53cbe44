/*
 * Runs tables of byte strings, many of them broken, through the UTF-8 helpers, and checks each row
 * against several helpers at once so that their answers can be compared. Repairing, counting and
 * cutting treat broken bytes differently, which the rows make visible. The later tests cover
 * encoding and decoding at the length limits, cleaning pasted text and escaping text for the log.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

namespace marlune::utf8 {
namespace {

// A macro, because adjacent string literals join only when each is a literal.
#define FFFD "\xEF\xBF\xBD"

TEST(Utf8, ValidatesRepairsCountsCutsAndTrims) {
  struct Case {
    std::string_view name, in;
    bool valid;
    std::string_view lossy;
    std::size_t chars;
    std::string_view first_two, first_4_bytes, trimmed;
  };
  // Expected counts leave out continuation bytes, so they can differ from the repaired text: C0 AF
  // counts as 1 but is repaired to two U+FFFD. Cuts keep whole characters: four bytes of "a好😀"
  // hold 1 + 3, and the emoji no longer fits.
  const Case cases[] = {
      {"empty", "", true, "", 0, "", "", ""},
      {"mixed widths", "a好😀", true, "a好😀", 3, "a好", "a好", "a好😀"},
      {"largest code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF", 1, "\xF4\x8F\xBF\xBF",
       "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"cut at the end", "a\xE5\xA5", false, "a" FFFD, 2, "a\xE5\xA5", "a\xE5\xA5", "a\xE5\xA5"},
      {"broken in the middle", "\xE5\xA5z", false, FFFD "z", 2, "\xE5\xA5z", "\xE5\xA5z", "\xE5\xA5z"},
      {"stray continuation", "\x80z", false, FFFD "z", 1, "\x80z", "\x80z", "\x80z"},
      {"overlong", "\xC0\xAF", false, FFFD FFFD, 1, "\xC0\xAF", "\xC0\xAF", "\xC0\xAF"},
      {"surrogate", "\xED\xA0\x80", false, FFFD FFFD FFFD, 1, "\xED\xA0\x80", "\xED\xA0\x80", "\xED\xA0\x80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, FFFD FFFD FFFD FFFD, 1, "\xF4\x90\x80\x80", "\xF4\x90\x80\x80",
       "\xF4\x90\x80\x80"},
      {"wide blanks at both ends", "\u3000 \t好 \r", true, "\u3000 \t好 \r", 6, "\u3000 ", "\u3000 ", "好"},
      {"only blanks", " \u00A0\u2028\u0085", true, " \u00A0\u2028\u0085", 4, " \u00A0", " \u00A0", ""},
      // A lone byte 0xA0 is broken text, not a no-break space.
      {"stray byte A0 is kept", "\xA0x\xA0", false, FFFD "x" FFFD, 1, "\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid(c.in), c.valid);
    EXPECT_EQ(lossy(c.in), c.lossy);
    EXPECT_TRUE(valid(lossy(c.in)));
    EXPECT_EQ(char_count(c.in), c.chars);
    EXPECT_EQ(prefix(c.in, 2), c.first_two);
    EXPECT_EQ(prefix_bytes(c.in, 4), c.first_4_bytes);
    EXPECT_EQ(trim(c.in), c.trimmed);
  }
  EXPECT_EQ(prefix("ab", 5), "ab");

  // The lowest and highest code points of each encoded length, from one byte to four.
  for (char32_t cp : {0x0U, 0x7FU, 0x80U, 0x7FFU, 0x800U, 0xFFFFU, 0x10000U, 0x10FFFFU}) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    std::string s;
    append(s, cp);
    const auto d = decode(s, 0);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.code_point, cp);
    EXPECT_EQ(d.length, s.size());
  }
}

TEST(Utf8, PastedTextLosesItsControlCharacters) {
  struct Case {
    std::string_view name, in, out;
    std::size_t removed;
  };
  // A CR before LF is removed and counted, while a lone CR becomes a line feed and is not. The cut
  // sequence E5 A5 counts once, so the row of invalid bytes removes 2.
  const Case cases[] = {
      {"plain text with tab and line feed", "a\tb\nc 好", "a\tb\nc 好", 0},
      {"bracketed paste end and a line break", "\x1b[201~touch /tmp/pwned\n", "[201~touch /tmp/pwned\n", 1},
      {"CR LF and a lone CR", "one\r\ntwo\rthree", "one\ntwo\nthree", 1},
      {"BEL, SOH, ETX, NUL, DEL", std::string_view("a\x07\x01\x03\0\x7f" "b", 7), "ab", 5},
      {"C1 characters", "x\u009b1m\u0085y", "x1my", 2},
      {"invalid bytes", "a\x9b\xE5\xA5z", "az", 2},
      {"U+00A0 and U+2028 stay", "\u00A0\u2028", "\u00A0\u2028", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cleaned = without_controls(c.in);
    EXPECT_EQ(cleaned.text, c.out);
    EXPECT_EQ(cleaned.removed, c.removed);
    EXPECT_EQ(without_controls(cleaned.text).removed, 0U);
  }
}

TEST(Utf8, LogEscapesKeepOneLine) {
  EXPECT_EQ(escape_controls("x\n[2099-01-01 WARN] forged"), "x\\n[2099-01-01 WARN] forged");
  EXPECT_EQ(escape_controls("\r\t\x1b[31m\x7f"), "\\r\\t\\x1b[31m\\x7f");
  // A C1 character is written as its code point and an invalid byte as its byte value. A backslash
  // already in the text is not doubled, so the escaping cannot be reversed.
  EXPECT_EQ(escape_controls("a\u009bb \xff 好 \\n"), "a\\u009bb \\xff 好 \\n");
}

}  // namespace
}  // namespace marlune::utf8
