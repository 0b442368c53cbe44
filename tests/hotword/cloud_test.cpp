#include "hotword/cloud.h"

#include <gtest/gtest.h>

namespace marlune::hotword {
namespace {

using C = HotwordCategory;
using S = HotwordScene;

Hotword record(std::string id, std::string term, C category, std::vector<S> scenes, bool enabled,
               std::string created, std::string updated, bool needs_sync) {
  return {std::move(id), std::move(term), category, std::move(scenes), enabled,
          std::move(created), std::move(updated), needs_sync};
}

TEST(HotwordCloud, PushFormHasSortedKeysAndNoFlag) {
  auto h = record("1", "MarLune", C::Tool, {S::Coding, S::General}, true, "c", "u", true);
  EXPECT_EQ(to_cloud_json(h).dump(),
            R"({"category":"tool","created_at":"c","enabled":true,"id":"1","scenes":["coding","general"],)"
            R"("term":"MarLune","updated_at":"u"})");
}

TEST(HotwordCloud, MergeByIdLeniently) {
  std::vector<Hotword> list = {
      record("a", "本地甲", C::Person, {S::General}, true, "c-a", "u-a", true),
      record("b", "旧", C::Tool, {S::Office}, false, "c-b", "u-b", false),
  };
  const auto pulled = nlohmann::json::parse(R"([
    {"id": "a", "term": "云端甲"},
    {"id": "b", "term": "新", "category": "person", "scenes": ["coding", "space", 3, "coding"], "enabled": true,
     "updated_at": "u2", "created_at": "other", "extra": 1},
    {"id": "c", "term": "新词", "category": "animal", "scenes": "coding", "created_at": "c-c", "updated_at": "u-c"},
    {"id": 5, "term": "x"},
    "just a string",
    {"id": "d"},
    {"id": "c", "term": "新词2", "category": null, "enabled": "no", "updated_at": 7},
    {"id": "e", "term": "空场景", "scenes": [], "enabled": false}
  ])");
  EXPECT_EQ(merge_pulled(list, pulled), 8u);
  const std::vector<Hotword> expected = {
      record("a", "本地甲", C::Person, {S::General}, true, "c-a", "u-a", true),  // the local edit wins
      record("b", "新", C::Person, {S::Coding, S::Coding}, true, "c-b", "u2", false),
      record("c", "新词2", C::Other, {S::General}, true, "c-c", "", false),  // appended, then overwritten
      record("e", "空场景", C::Other, {}, false, "", "", false),
  };
  ASSERT_EQ(list.size(), expected.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(list[i], expected[i]);
  }
  EXPECT_EQ(merge_pulled(list, nlohmann::json::object()), 0u);
  EXPECT_EQ(list.size(), expected.size());
}

}  // namespace
}  // namespace marlune::hotword
