/*
 * Runs the history database against real SQLite files, covering schema migration, inserts with
 * trimming, search and paging, deletion, usage statistics and the day streak. HistoryDb::open
 * takes no path, so a TempDirs object has to exist first: its app_config folder is where
 * history.db is expected. Tests go through the public calls and use with_connection for the raw
 * handle when they need a trigger or a back-dated row. The statistics test fixes both the clock
 * and the time zone, because a streak is counted in local days.
 */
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
  // A failed insert is recorded as a test failure but still yields a blank entry, so the caller
  // never dereferences a missing result.
  HistoryEntry add(const std::string& raw, const std::string& polished = "p") {
    auto e = db_->insert(raw, polished, "Chat", "user-1");
    EXPECT_TRUE(e.has_value());
    return e ? *e : HistoryEntry{};
  }
  // Declared before db_ on purpose: members are destroyed in reverse order, so the database closes
  // before its temporary folders go away.
  testing::TempDirs dirs_;
  std::unique_ptr<HistoryDb> db_;
};

// Each open sits in its own block and its result is a temporary, so the first connection is gone
// before the second begins. Even a brand-new file goes through the user_id migration.
TEST(HistoryOpen, FirstOpenMigratesSecondOnlyOpens) {
  testing::TempDirs dirs;
  testing::LogCapture logs;
  { ASSERT_TRUE(HistoryDb::open().has_value()); }
  EXPECT_TRUE(logs.contains("INFO marlune_lib::history] Opening history database at \"" +
                            (dirs.app_config() / "history.db").string() + "\""));
  EXPECT_TRUE(logs.contains("Migrating history table: adding user_id column"));
  // Without this the migration line from the first open would still be captured and the last check
  // would fail.
  logs.clear();
  { ASSERT_TRUE(HistoryDb::open().has_value()); }
  EXPECT_TRUE(logs.contains("Opening history database"));
  EXPECT_FALSE(logs.contains("Migrating"));
}

// Builds by hand a table that has no user_id column, then opens it normally. The row must come
// back with id 1 and the default empty context, and the closing insert with a user id shows that
// the table accepts new rows after the upgrade.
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
  // A plain file now occupies the path of the config folder, so history.db can't be created
  // beneath it.
  testing::write_file(dirs.app_config(), "not a folder");
  auto r = HistoryDb::open();
  ASSERT_FALSE(r.has_value());
  // Searching backwards from position 0 can only match at the very start, which makes this a
  // prefix test; the rest of the message is left open.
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
  // Rows are listed newest first, so skipping 99 of 100 leaves the oldest. With ids 1 to 101
  // inserted and 100 kept, id 1 was trimmed and id 2 is last.
  auto oldest = db_->list(std::nullopt, 1, 99);
  ASSERT_EQ(oldest->size(), 1u);
  EXPECT_EQ(oldest->front().id, 2);
  // The 13 characters reach just into the second key, which pins id before created_at in the JSON
  // without depending on the time.
  EXPECT_EQ(to_json(last).dump().substr(0, 13), "{\"id\":101,\"cr");
}

TEST_F(HistoryDbTest, FailedTrimStillReportsTheStoredRow) {
  for (int i = 1; i <= 100; ++i) add("n" + std::to_string(i));
  // The trigger aborts every DELETE on the table, so the insert succeeds and only the trim after
  // it fails. The new row must still be returned, leaving 101 rows and a warning that carries the
  // trigger's own message.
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

// Ids are not reused: a takes 1 and is removed, b takes 2 and is cleared, so c gets 3. Removing an
// id that is already gone, or never existed, is a successful call that returns false.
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
  // An empty search means no filter. The characters % and _ act as wildcards: "a_c" finds "abc". A
  // limit of -1 means no limit and a negative offset counts as 0. The count follows the search
  // alone, so limit 0 returns no rows but still counts 3.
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

// The local time zone for one test, eight hours ahead of UTC (no tz database needed).
class FixedZone {
 public:
  // POSIX zone strings give the offset west of UTC, so "CST-8" lies eight hours east. The old
  // value is copied into a string before setenv, which may invalidate the pointer from getenv, and
  // tzset makes the C library read the new zone.
  explicit FixedZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~FixedZone() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was not set at all, in which case the destructor removes the variable instead of
  // restoring a value.
  std::optional<std::string> old_;
};

TEST_F(HistoryDbTest, StatsOverFixtureRowsOnTheLocalDate) {
  FixedZone zone("CST-8");
  // 2025-03-09 20:00 UTC is already 2025-03-10 04:00 here.
  const auto now = std::chrono::sys_days{std::chrono::year{2025} / 3 / 9} + std::chrono::hours{20};
  struct Row {
    std::string created_at, polished;
  };
  struct Case {
    std::string_view name;
    std::vector<Row> rows;
    StatsSummary expected;
  };
  // Expected values are uses, characters of polished text, streak days, keystrokes and seconds. In
  // the second case 2 + 2 + 3 gives 7 characters, 7 * 4 gives 28 keystrokes, and 10 seconds fits
  // 1.5 per character rounded down. The streak is 2 because 8 March has no row. An unreadable time
  // still counts towards uses and characters, just not the streak.
  const Case cases[] = {
      {"empty history", {}, {0, 0, 0, 0, 0}},
      {"today, yesterday, three days ago",
       {{"2025-03-07 10:00:00", "ab"}, {"2025-03-09 23:59:59", "cd"}, {"2025-03-10 00:00:01", "efg"}},
       {3, 7, 2, 28, 10}},
      {"nothing today", {{"2025-03-08 10:00:00", "a"}, {"2025-03-09 10:00:00", "b"}}, {2, 2, 0, 8, 3}},
      {"several rows a day count once",
       {{"2025-03-09 08:00:00", "a"}, {"2025-03-09 09:00:00", "b"}, {"2025-03-10 01:00:00", "c"},
        {"2025-03-10 02:00:00", "d"}},
       {4, 4, 2, 16, 6}},
      {"a future row stops the walk", {{"2025-03-10 01:00:00", "a"}, {"2025-03-11 01:00:00", "b"}}, {2, 2, 0, 8, 3}},
      {"characters, not bytes", {{"2025-03-10 01:00:00", "你好世界"}}, {1, 4, 1, 16, 6}},
      {"an unreadable time is skipped", {{"not a time", "a"}, {"2025-03-10 01:00:00", "b"}}, {2, 2, 1, 8, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->clear().has_value());
    for (const auto& r : c.rows) {
      // Written in SQL because the insert call takes no created_at. SQLITE_TRANSIENT makes SQLite
      // keep its own copy of each bound string.
      db_->with_connection([&](sqlite3* db) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO history (created_at, raw_text, polished_text) VALUES (?1, 'r', ?2)", -1,
                           &s, nullptr);
        sqlite3_bind_text(s, 1, r.created_at.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, r.polished.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
        sqlite3_finalize(s);
      });
    }
    auto stats = db_->get_stats_summary(now);
    ASSERT_TRUE(stats.has_value()) << stats.error();
    EXPECT_EQ(*stats, c.expected);
  }
  EXPECT_EQ(to_json(StatsSummary{1, 2, 3, 4, 5}).dump(),
            R"({"total_usage_count":1,"total_char_count":2,"streak_days":3,"saved_keystrokes":4,)"
            R"("saved_time_seconds":5})");
}

TEST(HistoryStreak, WalksBackFromToday) {
  struct Case {
    std::vector<std::string> dates;
    std::int64_t streak;
  };
  // Dates come newest first and today is 2024-03-01. Without 29 February the walk stops after one
  // day, and neither a badly formed date nor the impossible 30 February extends it.
  const Case cases[] = {
      {{"2024-03-01", "2024-02-29", "2024-02-28"}, 3},  // across a leap day
      {{"2024-03-01", "2024-02-28"}, 1},
      {{"2024-03-01", "2024-3-02"}, 1},
      {{"2024-03-01", "2024-02-30"}, 1},
      {{}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dates.empty() ? "none" : c.dates.back());
    EXPECT_EQ(streak_days(c.dates, "2024-03-01"), c.streak);
  }
}

}  // namespace
}  // namespace marlune::history
