/*
 * Exercises the conversion of hotwords to and from the cloud's JSON with in-memory lists, no
 * server and no files. A pull is merged by merge_pulled, which changes both the hotword list and
 * the list of deleted ids in place and returns counts of what it met. The tests hand it a list, a
 * JSON value, the deleted ids and the since stamp of the pull, then compare the lists and counts
 * afterwards. A since of nullopt stands for a full pull, which decides when a deleted id may be
 * forgotten.
 */
#include "hotword/cloud.h"

#include <gtest/gtest.h>

namespace marlune::hotword {
namespace {

using C = HotwordCategory;
using S = HotwordScene;

// Takes every field by position so that an expected record is spelled out in full. The created and
// updated stamps are neighbouring strings: swapped arguments still compile.
Hotword record(std::string id, std::string term, C category, std::vector<S> scenes, bool enabled,
               std::string created, std::string updated, bool needs_sync) {
  return {std::move(id), std::move(term), category, std::move(scenes), enabled,
          std::move(created), std::move(updated), needs_sync};
}

// The dump is compared as text, so key order counts as well as content: category comes first and
// updated_at last.
TEST(HotwordCloud, PushFormHasSortedKeysAndNoFlag) {
  // The record has needs_sync set, so its absence from the text shows that the flag is left out
  // rather than merely false.
  auto h = record("1", "MarLune", C::Tool, {S::Coding, S::General}, true, "c", "u", true);
  EXPECT_EQ(to_cloud_json(h).dump(),
            R"({"category":"tool","created_at":"c","enabled":true,"id":"1","scenes":["coding","general"],)"
            R"("term":"MarLune","updated_at":"u"})");
}

// Fields of the wrong type or with unknown values fall back one by one; an element is skipped
// whole only when its id or term is unusable.
TEST(HotwordCloud, MergeByIdLeniently) {
  // One record with an unsent local edit and one in sync: the same kind of pulled element must
  // leave the first alone and overwrite the second.
  std::vector<Hotword> list = {
      record("a", "本地甲", C::Person, {S::General}, true, "c-a", "u-a", true),
      record("b", "旧", C::Tool, {S::Office}, false, "c-b", "u-b", false),
  };
  // In "b" the scenes "space" and 3 are dropped and the repeated "coding" stays twice. In "c" a
  // scenes value that is no array gives General, and "animal" gives Other. The numeric id, the
  // bare string and "d" without a term are skipped. The empty scenes array of "e" stays empty,
  // unlike a missing one.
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
  std::vector<DeletedHotword> none;
  // The count is the length of the pulled array, 8, including the three elements that are skipped
  // and the one that loses to a local edit.
  EXPECT_EQ(merge_pulled(list, pulled, none, std::nullopt).pulled, 8u);
  // Known ids keep their place and new ones follow in pull order. An existing record keeps its
  // created_at: "b" stays at "c-b" although the cloud sent "other", and the second "c" keeps "c-c"
  // from the first while its updated_at of 7 becomes empty.
  const std::vector<Hotword> expected = {
      record("a", "本地甲", C::Person, {S::General}, true, "c-a", "u-a", true),  // the local edit wins
      record("b", "新", C::Person, {S::Coding, S::Coding}, true, "c-b", "u2", false),
      record("c", "新词2", C::Other, {S::General}, true, "c-c", "", false),  // appended, then overwritten
      record("e", "空场景", C::Other, {}, false, "", "", false),
  };
  // Stops here on a mismatch, since the loop below indexes both vectors with one counter.
  ASSERT_EQ(list.size(), expected.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(list[i], expected[i]);
  }
  // A pull that is not an array counts as zero elements and leaves the list as it was.
  EXPECT_EQ(merge_pulled(list, nlohmann::json::object(), none, std::nullopt).pulled, 0u);
  EXPECT_EQ(list.size(), expected.size());
}

nlohmann::json element(std::string id, std::string term) { return {{"id", std::move(id)}, {"term", std::move(term)}}; }

// A broken or hostile backend cannot make the list, or one record, grow without end.
TEST(HotwordCloud, APullStaysWithinItsBounds) {
  // Each of these characters takes 3 bytes in UTF-8, so the term is 600 bytes long. That it is
  // accepted shows that the term bound counts characters, while the id bound below counts bytes.
  std::string han_200;
  for (int i = 0; i < 200; ++i) han_200 += "词";
  struct Case {
    std::string_view name;
    nlohmann::json element;
    bool merged;
  };
  // Works on its own copy of the element and returns it, so each row can build on a plain record.
  auto with = [](nlohmann::json e, const char* key, nlohmann::json value) {
    e[key] = std::move(value);
    return e;
  };
  const Case cases[] = {
      {"a term of 200 characters", element("t1", han_200), true},
      {"a term of 201 characters", element("t2", han_200 + "x"), false},
      {"an id of 128 bytes", element(std::string(128, 'i'), "ok"), true},
      {"an id of 129 bytes", element(std::string(129, 'i'), "ok"), false},
      {"a stamp of 65 bytes", with(element("t3", "ok"), "updated_at", std::string(65, '9')), false},
      {"a creation time of 65 bytes", with(element("t4", "ok"), "created_at", std::string(65, '9')), false},
      {"32 scenes", with(element("t5", "ok"), "scenes", nlohmann::json(std::vector<std::string>(32, "coding"))), true},
      {"33 scenes", with(element("t6", "ok"), "scenes", nlohmann::json(std::vector<std::string>(33, "coding"))), false},
  };
  // A record over a bound is dropped whole, not shortened. It still counts as pulled and is
  // reported once in oversized.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Hotword> list;
    std::vector<DeletedHotword> deleted;
    auto out = merge_pulled(list, nlohmann::json::array({c.element}), deleted, std::nullopt);
    EXPECT_EQ(out.pulled, 1u);
    EXPECT_EQ(list.size(), c.merged ? 1u : 0u);
    EXPECT_EQ(out.oversized, c.merged ? 0u : 1u);
  }

  // The list stops growing at its bound; what came before the stop is merged, records already
  // in the list still take the cloud's changes.
  std::vector<Hotword> list;
  // Fills the list to one below the bound, leaving room for exactly one new record. Writing i + 1
  // on the left avoids subtracting from an unsigned bound.
  for (std::size_t i = 0; i + 1 < kMaxListAfterPull; ++i)
    list.push_back(record("l" + std::to_string(i), "w", C::Other, {S::General}, true, "c", "u", false));
  std::vector<DeletedHotword> deleted;
  // "l0" is updated in place and "n1" takes the last free slot. "n2" finds the list full and ends
  // the merge, so "l1" is not updated either, although it would not have needed a slot: 5 pulled,
  // 3 not merged.
  const auto pulled = nlohmann::json::array(
      {element("l0", "changed"), element("n1", "one"), element("n2", "two"), element("l1", "late"), element("n3", "three")});
  auto out = merge_pulled(list, pulled, deleted, std::nullopt);
  EXPECT_EQ(out.pulled, 5u);
  EXPECT_EQ(out.not_merged, 3u);  // from n2 on
  ASSERT_EQ(list.size(), kMaxListAfterPull);
  EXPECT_EQ(list[0].term, "changed");
  EXPECT_EQ(list[1].term, "w");  // after the stop
  EXPECT_EQ(list.back().id, "n1");
}

// Ids deleted here are skipped by every pull that returns them, and forgotten once a pull that
// could have returned one did not.
TEST(HotwordCloud, IdsDeletedHereStayDeleted) {
  // One format and one offset throughout, so the text order of these stamps is also their order in
  // time.
  const std::string jan = "2025-01-01T00:00:00+00:00", feb = "2025-02-01T00:00:00+00:00",
                    mar = "2025-03-01T00:00:00+00:00";
  auto stamped = [](std::string id, std::string stamp) {
    auto e = element(std::move(id), "cloud");
    e["updated_at"] = std::move(stamp);
    return e;
  };
  // since is the stamp the pull was made with, after is what must remain of the deleted ids, and
  // appended is the final size of a list that starts empty.
  struct Case {
    std::string_view name;
    std::vector<DeletedHotword> deleted;
    nlohmann::json pulled;
    std::optional<std::string> since;
    std::vector<DeletedHotword> after;
    std::size_t appended;
  };
  // An id is forgotten only if the pull could have returned it and did not: a full pull, or one
  // whose since is earlier than the remembered stamp. An empty stamp gives nothing to compare, so
  // only a full pull settles it. An element without a term is not merged, yet its id still proves
  // that the cloud has the record.
  const Case cases[] = {
      {"returned again: skipped and kept", {{"x", feb}}, nlohmann::json::array({stamped("x", feb)}), jan, {{"x", feb}}, 0},
      {"edited elsewhere: still skipped, the newer stamp kept", {{"x", feb}},
       nlohmann::json::array({stamped("x", mar)}), jan, {{"x", mar}}, 0},
      {"a full pull without it: forgotten", {{"x", feb}}, nlohmann::json::array({stamped("y", jan)}), std::nullopt, {}, 1},
      {"an empty full pull: forgotten", {{"x", feb}}, nlohmann::json::array(), std::nullopt, {}, 0},
      {"a pull since before it, without it: forgotten", {{"x", feb}}, nlohmann::json::array(), jan, {}, 0},
      {"a pull since after it cannot return it: kept", {{"x", feb}}, nlohmann::json::array(), mar, {{"x", feb}}, 0},
      {"an unknown stamp waits for a full pull", {{"x", ""}}, nlohmann::json::array(), "", {{"x", ""}}, 0},
      {"returned without a term: the cloud still has it", {{"x", feb}}, nlohmann::json::array({{{"id", "x"}}}),
       std::nullopt, {{"x", feb}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Hotword> list;
    // merge_pulled edits the deleted ids in place; the copy leaves c.deleted intact for the
    // deleted_changed check.
    auto deleted = c.deleted;
    auto out = merge_pulled(list, c.pulled, deleted, c.since);
    EXPECT_EQ(deleted, c.after);
    EXPECT_EQ(out.deleted_changed, deleted != c.deleted);
    EXPECT_EQ(list.size(), c.appended);
    for (const auto& h : list) EXPECT_NE(h.id, "x");
  }

  // A record deleted with a change the cloud never took has no known stamp; one in sync has its own.
  std::vector<DeletedHotword> deleted;
  // "a" is in sync and keeps its February stamp. "b" has an unsent change, so its local March
  // stamp may not be the cloud's and is stored as empty.
  note_deleted(deleted, record("a", "t", C::Other, {}, true, "c", feb, false));
  note_deleted(deleted, record("b", "t", C::Other, {}, true, "c", mar, true));
  EXPECT_EQ(deleted, (std::vector<DeletedHotword>{{"a", feb}, {"b", ""}}));
}

}  // namespace
}  // namespace marlune::hotword
