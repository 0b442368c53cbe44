/*
 * Pins down the text helpers on malformed UTF-8 and multi-byte characters, comparing each result
 * with an exact string.
 */
#include <gtest/gtest.h>

#include "api/text.h"

namespace marlune::api::text {
namespace {

TEST(Utf8Lossy, ReplacesEachBrokenSequenceOnce) {
  struct Case {
    std::string_view name, in, out;
  };
  // E5 A5 validly begins a character, so the pair is replaced once; C0 or ED A0 can begin none, so
  // each byte is replaced alone.
  const Case cases[] = {
      {"valid", "a好😀", "a好😀"},
      {"cut at the end", "a\xE5\xA5", "a\xEF\xBF\xBD"},
      {"stray continuation", "\x80z", "\xEF\xBF\xBDz"},
      {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"broken in the middle", "\xE5\xA5z", "\xEF\xBF\xBDz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_lossy(c.in), c.out);
  }
}

TEST(Text, CountsCutsAndTrimsByCharacter) {
  EXPECT_EQ(char_count("今天a"), 3u);
  EXPECT_EQ(char_prefix("一二三四", 2), "一二");
  EXPECT_EQ(char_prefix("ab", 5), "ab");
  // By bytes, never inside a character: "一" is three bytes.
  EXPECT_EQ(byte_prefix("a一b", 3), "a");
  // One byte for "a" plus three for "一" just fits in 4.
  EXPECT_EQ(byte_prefix("a一b", 4), "a一");
  EXPECT_EQ(byte_prefix("a一b", 9), "a一b");
  EXPECT_EQ(trim("\u3000 \t好 \r"), "好");
  EXPECT_EQ(trim(" \u00A0 "), "");
}

}  // namespace
}  // namespace marlune::api::text
