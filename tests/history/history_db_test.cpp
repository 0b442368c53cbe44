#include "history/history_db.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dirs.h"

namespace marlune::history {
namespace {

class HistoryDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = HistoryDb::open();
    ASSERT_TRUE(db.has_value()) << db.error();
    db_ = std::move(*db);
  }
  HistoryEntry add(const std::string& raw, const std::string& polished = "p") {
    auto e = db_->insert(raw, polished, "Chat", "user-1");
    EXPECT_TRUE(e.has_value());
    return e ? *e : HistoryEntry{};
  }
  testing::TempDirs dirs_;
  std::unique_ptr<HistoryDb> db_;
};

TEST(HistoryOpen, FirstOpenMigratesSecondOnlyOpens) {
  testing::TempDirs dirs;
  testing::LogCapture logs;
  { ASSERT_TRUE(HistoryDb::open().has_value()); }
  EXPECT_TRUE(logs.contains("INFO marlune_lib::history] Opening history database at \"" +
                            (dirs.app_config() / "history.db").string() + "\""));
  EXPECT_TRUE(logs.contains("Migrating history table: adding user_id column"));
  logs.clear();
  { ASSERT_TRUE(HistoryDb::open().has_value()); }
  EXPECT_TRUE(logs.contains("Opening history database"));
  EXPECT_FALSE(logs.contains("Migrating"));
}

TEST(HistoryOpen, LegacyFileKeepsItsRows) {
  testing::TempDirs dirs;
  std::filesystem::create_directories(dirs.app_config());
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dirs.app_config() / "history.db").c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at TEXT NOT NULL "
                         "DEFAULT (datetime('now', 'localtime')), raw_text TEXT NOT NULL, polished_text TEXT NOT NULL, "
                         "context TEXT NOT NULL DEFAULT '');"
                         "INSERT INTO history (created_at, raw_text, polished_text) VALUES ('2025-01-02 03:04:05', 'r', 'p');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  auto db = HistoryDb::open();
  ASSERT_TRUE(db.has_value()) << db.error();
  auto rows = (*db)->list(std::nullopt, 100, 0);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front(), (HistoryEntry{1, "2025-01-02 03:04:05", "r", "p", ""}));
  EXPECT_TRUE((*db)->insert("r2", "p2", "", "u").has_value());
}

TEST(HistoryOpen, ErrorsNameTheStep) {
  testing::TempDirs dirs;
  testing::write_file(dirs.app_config(), "not a folder");
  auto r = HistoryDb::open();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("Failed to open history db: ", 0), 0u) << r.error();
}

TEST_F(HistoryDbTest, InsertReturnsTheStoredRowAndTrimsToTheNewest100) {
  auto first = add("first");
  EXPECT_EQ(first.id, 1);
  EXPECT_EQ(first.created_at.size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
  EXPECT_EQ(first.context, "Chat");
  for (int i = 2; i <= 100; ++i) add("n" + std::to_string(i));
  EXPECT_EQ(*db_->count(std::nullopt), 100);
  auto last = add("n101");
  EXPECT_EQ(last.id, 101);
  EXPECT_EQ(*db_->count(std::nullopt), 100);
  auto oldest = db_->list(std::nullopt, 1, 99);
  ASSERT_EQ(oldest->size(), 1u);
  EXPECT_EQ(oldest->front().id, 2);
  EXPECT_EQ(to_json(last).dump().substr(0, 13), "{\"id\":101,\"cr");
}

TEST_F(HistoryDbTest, FailedTrimStillReportsTheStoredRow) {
  for (int i = 1; i <= 100; ++i) add("n" + std::to_string(i));
  db_->with_connection([](sqlite3* db) {
    sqlite3_exec(db, "CREATE TRIGGER keep BEFORE DELETE ON history BEGIN SELECT RAISE(ABORT, 'locked'); END;",
                 nullptr, nullptr, nullptr);
  });
  testing::LogCapture logs;
  auto e = db_->insert("n101", "p", "", "");
  ASSERT_TRUE(e.has_value()) << e.error();
  EXPECT_EQ(e->raw_text, "n101");
  EXPECT_EQ(*db_->count(std::nullopt), 101);
  EXPECT_TRUE(logs.contains("WARN marlune_lib::history] Failed to trim old history: locked"));
}

TEST_F(HistoryDbTest, IdsKeepGrowingAfterDeleteAndClear) {
  auto a = add("a");
  EXPECT_TRUE(*db_->remove(a.id));
  EXPECT_FALSE(*db_->remove(a.id));
  EXPECT_FALSE(*db_->remove(12345));
  add("b");
  ASSERT_TRUE(db_->clear().has_value());
  EXPECT_EQ(*db_->count(std::nullopt), 0);
  EXPECT_EQ(add("c").id, 3);
}

TEST_F(HistoryDbTest, SearchLimitAndOffset) {
  add("costs 50 dollars");
  add("abc", "polished ABC");
  add("quote's \" and ; DROP TABLE history; --");
  struct Case {
    std::optional<std::string> search;
    std::int64_t limit, offset;
    std::vector<std::string> raw;  // newest first
    std::int64_t count;
  };
  const Case cases[] = {
      {std::nullopt, 100, 0, {"quote's \" and ; DROP TABLE history; --", "abc", "costs 50 dollars"}, 3},
      {"", 2, 0, {"quote's \" and ; DROP TABLE history; --", "abc"}, 3},
      {"50%", 100, 0, {"costs 50 dollars"}, 1},
      {"a_c", 100, 0, {"abc"}, 1},
      {"ABC", 100, 0, {"abc"}, 1},
      {"'; DROP TABLE history; --", 100, 0, {}, 0},
      {"DROP TABLE", 100, 0, {"quote's \" and ; DROP TABLE history; --"}, 1},
      {std::nullopt, 0, 0, {}, 3},
      {std::nullopt, -1, 1, {"abc", "costs 50 dollars"}, 3},
      {std::nullopt, 1, -5, {"quote's \" and ; DROP TABLE history; --"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search.value_or("<none>") + " " + std::to_string(c.limit) + "/" + std::to_string(c.offset));
    auto rows = db_->list(c.search, c.limit, c.offset);
    ASSERT_TRUE(rows.has_value()) << rows.error();
    std::vector<std::string> raw;
    for (const auto& r : *rows) raw.push_back(r.raw_text);
    EXPECT_EQ(raw, c.raw);
    EXPECT_EQ(*db_->count(c.search), c.count);
  }
}

}  // namespace
}  // namespace marlune::history
