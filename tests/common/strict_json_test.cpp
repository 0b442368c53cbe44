/*
 * Pins down the strict JSON reader by its exact error texts. parse() turns text into a tree whose
 * values remember where they ended; RecordReader then opens a value as a record with named fields,
 * and the read functions convert single values. Errors from the later stages use the positions
 * kept by the first, so a value converted from nlohmann has none to report. The memory test reads
 * process-wide heap counters, so other allocations made meanwhile would count too.
 */
#include "common/strict_json.h"

#include <array>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "heap_counter.h"

namespace marlune::json {
namespace {

struct ParseCase {
  std::string_view name;
  std::string_view text;
  std::string_view error;  // empty: parses
};

TEST(StrictJsonParse, ErrorsCarryTheirPosition) {
  const ParseCase cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"blank", "  \n ", "EOF while parsing a value at line 2 column 1"},
      {"trailing", "{}x", "trailing characters at line 1 column 3"},
      {"trailing after blank line", "{}\n\n  ]", "trailing characters at line 3 column 3"},
      {"open object", "{", "EOF while parsing an object at line 1 column 1"},
      {"open list", "[1,", "EOF while parsing a list at line 1 column 3"},
      {"surrounding whitespace", " \t\r\n{} \n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(StrictJsonParse, LargeMalformedTextsAreRefusedInLittleMemory) {
  // The reader's lexer keeps all it read since its last token, and a tree of small values costs
  // many times their text: neither may grow with a broken file.
  constexpr std::size_t kSize = 8u << 20;
  // The first character after kSize blanks is in column kSize + 1. With line breaks instead of
  // blanks, the same number is the line.
  const std::string col = std::to_string(kSize + 1);
  struct Case {
    std::string name, text, error;
  };
  std::string numbers = "[";
  while (numbers.size() < kSize) numbers += "1,";
  // Each 好 is three bytes in UTF-8 and size() counts bytes, so the expected column counts bytes
  // and not characters.
  std::string wide = "[\"";
  while (wide.size() < kSize) wide += "好";
  // In the bad escape row, two characters open the text, kSize letters follow, the backslash is at
  // kSize + 3 and the refused x at kSize + 4.
  const Case cases[] = {
      {"blanks then junk", std::string(kSize, ' ') + "junk",
       "syntax error while parsing value - invalid literal at line 1 column " + col},
      {"line breaks then junk", std::string(kSize, '\n') + "junk",
       "syntax error while parsing value - invalid literal at line " + col + " column 1"},
      {"long string, bad escape", "[\"" + std::string(kSize, 'a') + "\\x\"]",
       "syntax error while parsing value - invalid string: forbidden character after backslash at line 1 column " +
           std::to_string(kSize + 4)},
      {"long wide string, raw tab", wide + "\t\"]",
       "syntax error while parsing value - invalid string: control character U+0009 (HT) must be escaped to \\u0009 or "
       "\\t at line 1 column " + std::to_string(wide.size() + 1)},
      {"many numbers then junk", numbers + "x]",
       "syntax error while parsing value - invalid literal at line 1 column " + std::to_string(numbers.size() + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset lowers the peak to what is held now, so peak minus before is the growth caused by
    // this parse alone. It must come after the inputs are built, as they are far larger than the
    // allowance.
    testing::reset_heap_peak();
    const std::size_t before = testing::heap_in_use();
    auto r = parse(c.text);
    const std::size_t used = testing::heap_peak() - before;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
    // One MiB is allowed for a text of about eight, so neither a copy of the input nor a tree of
    // its values would fit.
    EXPECT_LT(used, 1u << 20) << "peak heap while reading " << c.text.size() << " bytes";
  }
}

TEST(StrictJsonParse, DeepNestingIsAnErrorNotACrash) {
  // A damaged settings file must not take the program down with it.
  const std::string deepest_allowed = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(deepest_allowed).has_value());
  // The object is a level of its own, so the 127th bracket opens level 128 and is refused. Six
  // characters precede the brackets, which puts it in column 133. Both depths give the same
  // position because reading stops there.
  for (std::size_t depth : {128, 200000}) {
    SCOPED_TRACE(depth);
    auto r = parse("{\"x\": " + std::string(depth, '[') + std::string(depth, ']') + "}");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 133");
  }
}

TEST(StrictJsonParse, SyntaxErrorsNeverQuoteTheInput) {
  auto r = parse(R"({"token": secret-value})");
  ASSERT_FALSE(r.has_value());
  // The text stands in for a secret in a damaged file; the message may give its position but not
  // its content.
  EXPECT_EQ(r.error().text().find("secret"), std::string::npos) << r.error().text();
  EXPECT_NE(r.error().text().find(" at line 1 column "), std::string::npos);
}

TEST(StrictJsonParse, KeepsDuplicatesAndEndPositions) {
  auto r = parse("{\"a\": 1,\n \"a\": 20}");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->members.size(), 2u);
  // Both members called "a" are kept, which lets a later stage report the duplicate. In the second
  // line the key's closing quote is in column 4, the last digit in column 8 and the brace in
  // column 9.
  EXPECT_EQ(r->members[1].key_end->line, 2u);
  EXPECT_EQ(r->members[1].key_end->column, 4u);
  EXPECT_EQ(r->members[1].value->end->column, 8u);  // number end, not its look-ahead
  EXPECT_EQ(r->end->column, 9u);
}

constexpr std::array<std::string_view, 2> kFields = {"x", "y"};

TEST(StrictJsonRecord, ObjectAndArrayForms) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view error;
  };
  // A duplicate is reported at the end of the second key, column 12, and a missing field at the
  // closing brace. The unknown field z is ignored, and field order does not matter.
  const Case cases[] = {
      {"duplicate", R"({"x": 1, "x": 2})", "duplicate field `x` at line 1 column 12"},
      {"missing y", R"({"x": 1})", "missing field `y` at line 1 column 8"},
      {"array too long", "[1, 2, 3]", "invalid length 3, expected fewer elements in array at line 1 column 9"},
      {"array too short", "[1]", "invalid length 1, expected struct P with 2 elements at line 1 column 3"},
      {"wrong type", "true", "invalid type: boolean `true`, expected struct P at line 1 column 4"},
      {"ok object", R"({"y": 2, "z": "ignored", "x": 1})", ""},
      {"ok array", "[1, 2]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value());
    auto rec = RecordReader::open(*v, "P", kFields);
    std::string error;
    // Errors can come from two places: open() refuses the value as a whole, or get() returns null
    // for an absent field and missing() builds the text. The loop stops at the first absent name
    // in kFields order.
    if (!rec) {
      error = rec.error().text();
    } else {
      for (auto f : kFields) {
        if (rec->get(f) == nullptr) {
          error = rec->missing(f).text();
          break;
        }
      }
    }
    EXPECT_EQ(error, c.error);
  }
}

TEST(StrictJsonTypes, NumbersFollowTheirWidth) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // 4294967295 is the largest u32 and the next integer is refused. 7e2 counts as floating point
  // although its value is whole, and the string's content is not repeated in its error.
  const Case cases[] = {
      {"700", ""},
      {"4294967295", ""},
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"1.5", "invalid type: floating point `1.5`, expected u32 at line 1 column 3"},
      {"7e2", "invalid type: floating point `700.0`, expected u32 at line 1 column 3"},
      {"\"700\"", "invalid type: string, expected u32 at line 1 column 5"},
      {"null", "invalid type: null, expected u32 at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value());
    auto r = read_u32(*v);
    EXPECT_EQ(r ? std::string() : r.error().text(), c.error);
  }
  auto f = parse("12");
  // The reverse is allowed: an integer is accepted where a floating point number is wanted.
  EXPECT_EQ(*read_f64(*f), 12.0);
}

enum class Color { Red, Green, Blue };
constexpr std::array<std::string_view, 3> kColorNames = {"red", "green", "blue"};
// Runs parallel to kColorNames, pairing each name with its value by index. The test also uses the
// enumerator's number as an index into the names, so all three orders must agree.
constexpr std::array<Color, 3> kColors = {Color::Red, Color::Green, Color::Blue};

TEST(StrictJsonTypes, EnumsByNameOrUnitObject) {
  auto read = [](std::string_view text) -> std::string {
    // The parse result is used unchecked, so the texts passed in must be valid JSON.
    auto v = parse(text);
    auto r = read_enum<Color>(*v, "Color", kColorNames, kColors);
    if (!r) return r.error().text();
    return std::string(kColorNames[static_cast<int>(*r)]);
  };
  EXPECT_EQ(read(R"("green")"), "green");
  // The object form names the variant by its only key and must carry null; the check with 1 below
  // shows another payload refused.
  EXPECT_EQ(read(R"({"blue": null})"), "blue");
  // Names are matched with their case, and the error lists the accepted ones in table order.
  EXPECT_EQ(read(R"("Green")"), "unknown variant `Green`, expected one of `red`, `green`, `blue` at line 1 column 7");
  EXPECT_NE(read(R"({"blue": 1})").find("invalid type: integer `1`"), std::string::npos);
  EXPECT_NE(read("null").find("invalid type: null"), std::string::npos);
}

TEST(StrictJsonTypes, ValuesFromNlohmannHaveNoPosition) {
  auto v = from_nlohmann(nlohmann::json{{"x", -3}});
  auto r = read_u32(*v.find("x"));
  ASSERT_FALSE(r.has_value());
  // The same wording as for parsed text, but without the "at line" part.
  EXPECT_EQ(r.error().text(), "invalid value: integer `-3`, expected u32");
  EXPECT_EQ(to_nlohmann(v), (nlohmann::json{{"x", -3}}));
}

}  // namespace
}  // namespace marlune::json
