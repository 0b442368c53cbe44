/*
 * Checks standard Base64 and base64url against fixed texts in both directions, then sends all 256
 * byte values through each pair of functions. The last test is a table of accepted and refused
 * inputs, with the exact error text for each refusal.
 */
#include "common/base64.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace marlune::base64 {
namespace {

TEST(Base64, IsPaddedWithoutLineBreaks) {
  EXPECT_EQ(encode(std::string_view("")), "");
  EXPECT_EQ(encode(std::string_view("f")), "Zg==");
  EXPECT_EQ(encode(std::string_view("fo")), "Zm8=");
  EXPECT_EQ(encode(std::string_view("foo")), "Zm9v");
  std::vector<std::uint8_t> frame(1280);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(3 + i * 7);
  auto long_one = encode(frame);
  // 1280 bytes are 426 groups of three plus two left over: 427 groups of four characters, 1708 in
  // all.
  EXPECT_EQ(long_one.size(), 1708u);
  EXPECT_EQ(long_one.find('\n'), std::string::npos);
  // Every byte value survives the way back.
  std::string all;
  // The first byte is NUL, so the length must come from the string and not from a terminator.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(decode(encode(all)), all);
  EXPECT_EQ(decode_url(encode_url(all)), all);
}

TEST(Base64, Base64urlIsUnpadded) {
  // The bits split into 62, 63 and 60, giving "-", "_" and "8"; the standard alphabet would have
  // "+" and "/" for the first two.
  EXPECT_EQ(encode_url(std::string_view("\xfb\xff")), "-_8");
  EXPECT_EQ(encode_url(std::string_view("{}")), "e30");
}

// Padded Base64 as pages and services send it; base64url strictly, as tokens carry it.
TEST(Base64, DecodesAndNamesWhatIsWrong) {
  using Decoder = Result<std::string, std::string> (*)(std::string_view);
  struct Case {
    Decoder decoder;
    std::string_view in;
    std::string out;  // "!" + error
  };
  // Unpadded text can end in unused bits, which must be zero. "e30" leaves two: "0" is 110100 and
  // passes, while "1" is 110101 and is refused. A lone "e" carries six bits, too few for one byte.
  const Case cases[] = {
      {decode, "", ""},
      {decode, "Zg==", "f"},
      {decode, "Zm8=", "fo"},
      {decode, "Zm9v", "foo"},
      {decode, "Zm9", "!invalid input length"},
      {decode, "Zm9*", "!invalid input"},
      {decode, "====", "!invalid input"},
      {decode, "Zg==Zg==", "!invalid input"},
      {decode_url, "e30", "{}"},
      {decode_url, "eyJhIjoxfQ", R"({"a":1})"},
      {decode_url, "", ""},
      {decode_url, "-_8", "\xfb\xff"},
      {decode_url, "e30=", "!invalid symbol at offset 3"},
      {decode_url, "e3+0", "!invalid symbol at offset 2"},
      {decode_url, "e", "!invalid input length"},
      {decode_url, "e31", "!invalid last symbol at offset 2"},
      {decode_url, "eyJhIjoxfR", "!invalid last symbol at offset 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = c.decoder(c.in);
    EXPECT_EQ(r ? *r : "!" + r.error(), c.out);
  }
}

}  // namespace
}  // namespace marlune::base64
