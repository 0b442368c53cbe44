/*
 * Checks the life of a hotword from creation through its JSON forms to the reduced form made for
 * enabled words. Reading accepts an object with named fields or an array in a fixed order, and the
 * tests pin which fields may be absent and how the error texts begin.
 */
#include "hotword/hotword.h"

#include <gtest/gtest.h>

namespace marlune::hotword {
namespace {

// Each text passed here is well-formed JSON, so the errors compared below come from read_hotword
// and not from the parser.
json::Read<Hotword> read(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value());
  return read_hotword(*v);
}

TEST(Hotword, CreateFillsIdsTimesAndDefaultScene) {
  auto h = Hotword::create("MarLune", HotwordCategory::Tool, {});
  EXPECT_EQ(h.id.size(), 36u);
  EXPECT_EQ(h.created_at, h.updated_at);
  // Date and time to the second take 19 characters and "+00:00" takes 6, which makes 25. A
  // fraction adds a point and 3, 6 or 9 digits, hence 29, 32 or 35.
  EXPECT_EQ(h.created_at.size() == 25 || h.created_at.size() == 29 || h.created_at.size() == 32 ||
                h.created_at.size() == 35,
            true);
  EXPECT_EQ(h.created_at.substr(h.created_at.size() - 6), "+00:00");
  EXPECT_EQ(h.scenes, std::vector<HotwordScene>{HotwordScene::General});
  EXPECT_TRUE(h.enabled);
  EXPECT_TRUE(h.needs_sync);
}

TEST(Hotword, ReadingRules) {
  auto minimal = read(R"({"id": "1", "term": "t", "created_at": "c", "updated_at": "u", "extra": 1})");
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(minimal->category, HotwordCategory::Other);
  EXPECT_EQ(minimal->scenes, default_scenes());
  EXPECT_TRUE(minimal->enabled);
  EXPECT_FALSE(minimal->needs_sync);

  // The array form goes by position. Its eighth element, needs_sync, may be left out and reads as
  // false; with six elements updated_at is missing too and reading fails, as the last error case
  // shows.
  auto array = read(R"(["1", "t", "tool", [], false, "c", "u"])");
  ASSERT_TRUE(array.has_value());
  // An empty list given explicitly stays empty; the default scenes apply only when the field is
  // absent.
  EXPECT_TRUE(array->scenes.empty());
  EXPECT_FALSE(array->needs_sync);

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case errors[] = {
      {R"({"id": "1", "term": "t", "updated_at": "u"})", "missing field `created_at`"},
      {R"({"id": "1", "id": "2", "term": "t", "created_at": "c", "updated_at": "u"})", "duplicate field `id`"},
      {R"({"id": "1", "term": "t", "created_at": "c", "updated_at": "u", "category": "animal"})",
       "unknown variant `animal`"},
      {R"({"id": "1", "term": "t", "created_at": "c", "updated_at": "u", "scenes": ["coding", "space"]})",
       "unknown variant `space`"},
      {R"(["1", "t", "tool", [], false, "c", "u", true, 9])", "invalid length 9"},
      {R"(["1", "t", "tool", [], false, "c"])", "invalid length 6, expected struct Hotword with 8 elements"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.text);
    auto r = read(c.text);
    ASSERT_FALSE(r.has_value());
    // rfind with position 0 matches only at the start, so this compares a prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << r.error().text();
  }
}

TEST(Hotword, JsonFormsAndEnabledContexts) {
  Hotword a{"id-a", "Alpha", HotwordCategory::CompanyProduct, {HotwordScene::Coding, HotwordScene::Office},
            true, "c", "u", true};
  Hotword b = a;
  b.id = "id-b";
  b.enabled = false;
  Hotword c = a;
  c.id = "id-c";
  c.scenes.clear();
  EXPECT_EQ(to_json(a).dump(),
            R"({"id":"id-a","term":"Alpha","category":"company_product","scenes":["coding","office"],"enabled":true,)"
            R"("created_at":"c","updated_at":"u","needs_sync":true})");
  // The disabled b drops out and the order is kept, so contexts[1] comes from c, whose scenes are
  // empty.
  auto contexts = enabled_hotword_contexts({a, b, c});
  ASSERT_EQ(contexts.size(), 2u);
  EXPECT_EQ(to_json(contexts[0]).dump(), R"({"category":"company_product","scenes":["coding","office"],"term":"Alpha"})");
  EXPECT_TRUE(contexts[1].scenes.empty());
  EXPECT_TRUE(enabled_hotword_contexts({b}).empty());
}

}  // namespace
}  // namespace marlune::hotword
