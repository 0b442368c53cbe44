/*
 * Compares the URL parser field by field with a table of recorded cases, then checks the form
 * reader and the percent encoder, apart and as a pair. Parsing yields either a URL with optional
 * parts or an error text, so absent parts are turned into empty strings before they are compared
 * with the fixture.
 */
#include "common/url.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace marlune {
namespace {

// Against Node's reading of the same inputs.
TEST(WebUrl, ReadsAsTheWhatwgParserDoes) {
  std::ifstream in(MARLUNE_FIXTURES "/url_cases.json");
  ASSERT_TRUE(in.good());
  const auto cases = nlohmann::json::parse(in);
  // A fixture cut down to an empty list would let the loop pass without checking anything.
  ASSERT_GT(cases.size(), 40u);
  for (const auto& c : cases) {
    const std::string input = c["input"];
    SCOPED_TRACE(::testing::PrintToString(input));
    auto url = parse_web_url(input);
    ASSERT_EQ(url.has_value(), c["ok"].get<bool>()) << (url ? url->href() : url.error());
    if (!url) continue;
    EXPECT_EQ(url->href(), c["href"]);
    EXPECT_EQ(url->username, c["username"]);
    EXPECT_EQ(url->password, c["password"]);
    EXPECT_EQ(url->host.value_or(""), c["hostname"]);
    EXPECT_EQ(url->port ? std::to_string(*url->port) : "", c["port"]);
    EXPECT_EQ(url->pathname(), c["pathname"]);
    // The optional can tell an empty query from an absent one; the fixture's search is empty for
    // both, so the question mark is added only before text.
    EXPECT_EQ(url->query && !url->query->empty() ? "?" + *url->query : "", c["search"]);
    EXPECT_EQ(url->fragment && !url->fragment->empty() ? "#" + *url->fragment : "", c["hash"]);
  }
  // Failures name their kind, never the input.
  EXPECT_EQ(parse_web_url("marlune://auth-success:secret").error(), "invalid port number");
  EXPECT_EQ(parse_web_url("marlune://secret^").error(), "invalid domain character");
}

TEST(WebUrl, FormDecoding) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // An invalid escape stays as written, an empty piece gives no pair, and only the first equals
  // sign splits: f==g gives the value "=g".
  EXPECT_EQ(parse_form_urlencoded("a=%zz&b=%41&c=a+b%20c&&d&=e&f==g&h=%E4%B8%AD%ff"),
            (Pairs{{"a", "%zz"}, {"b", "A"}, {"c", "a b c"}, {"d", ""}, {"", "e"}, {"f", "=g"}, {"h", "中\xEF\xBF\xBD"}}));
}

// Outside text in a URL stays data: only RFC 3986's unreserved characters pass as they are.
TEST(WebUrl, PercentEncodingLeavesOnlyUnreservedCharacters) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b+c", "a%20b%2Bc"},
      {"x&since=1#frag?q=/", "x%26since%3D1%23frag%3Fq%3D%2F"},
      {"%41", "%2541"},
      {"\r\n", "%0D%0A"},
      {"中", "%E4%B8%AD"},
      {std::string_view("\0\xff", 2), "%00%FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_encode(c.in), c.out);
  }
  // What the form reader decodes is the text again.
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The value's own & must arrive as %26, or the reader would split it into two pairs.
  EXPECT_EQ(parse_form_urlencoded("k=" + percent_encode("中 x+y&z=%")), (Pairs{{"k", "中 x+y&z=%"}}));
}

}  // namespace
}  // namespace marlune
