/*
 * Stores dictation results in a single SQLite table and turns them into history lists, counts,
 * usage figures and JSON. Opening checks the files, connects, creates the schema and adds the
 * user_id column if it is absent; only then does a HistoryDb exist to own the connection. Its
 * operations lock the mutex, prepare a statement, bind, step and copy the columns out, while the
 * file-local helpers take the raw connection and do no locking. Statements are owned by
 * StatementPtr and are finalized on every return path. Database failures come back as text in a
 * Result, except a failed trim, which is logged, and a failed step over the dates, which ends that
 * loop.
 */
#include "history/history_db.h"

#include <sqlite3.h>

#include <fmt/format.h>
#include <fmt/std.h>

#include "common/clock.h"
#include "common/log.h"
#include "common/paths.h"

namespace marlune::history {
namespace {

spdlog::logger& history_log() { return log::get("marlune_lib::history"); }

struct FinalizeStatement {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// Copies the text, since SQLite may overwrite its own buffer at the next call on this connection
// or free it on close.
std::string errmsg(sqlite3* db) { return sqlite3_errmsg(db); }

// Compiles only the first statement of `sql`, as the tail pointer is null; scripts of several
// statements go through exec().
Result<StatementPtr, std::string> prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return unexpected(errmsg(db));
  }
  return StatementPtr(raw);
}

// SQLITE_TRANSIENT makes SQLite take its own copy. list() and count() depend on it: they pass the
// temporary string from pattern_of(), which is gone before the statement is stepped. Parameter
// indexes start at 1, column indexes at 0.
void bind_text(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

std::string column_text(sqlite3_stmt* s, int i) {
  // The text is fetched before its byte count, because this call may convert the value and so
  // change its size. NULL becomes an empty string, so callers that must tell the two apart check
  // the column type first.
  const auto* p = sqlite3_column_text(s, i);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(s, i)))
           : std::string();
}

// A row of (id, created_at, raw_text, polished_text, context); NULL text is unreadable.
Result<HistoryEntry, std::string> read_entry(sqlite3_stmt* s) {
  if (sqlite3_column_type(s, 0) != SQLITE_INTEGER) return unexpected(std::string("invalid column type for id"));
  // Only NULL is refused here: SQLite converts any other stored type to text when the column is
  // read.
  for (int i = 1; i <= 4; ++i) {
    if (sqlite3_column_type(s, i) == SQLITE_NULL)
      return unexpected(fmt::format("invalid column type Null at index {}", i));
  }
  return HistoryEntry{sqlite3_column_int64(s, 0), column_text(s, 1), column_text(s, 2), column_text(s, 3),
                      column_text(s, 4)};
}

Result<void, std::string> exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // The message is copied before sqlite3_free() releases the buffer that SQLite allocated for
    // it.
    std::string m = err ? err : errmsg(db);
    sqlite3_free(err);
    return unexpected(m);
  }
  return {};
}

// Runs on every open, so the table is created only if absent. AUTOINCREMENT never reuses an id,
// even after deletions, which lets list() and the trim in insert() treat descending id as newest
// first. created_at defaults to local time, matching the local date that the streak is counted
// from.
constexpr const char* kSchema =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA foreign_keys = ON;"
    "CREATE TABLE IF NOT EXISTS history ("
    "  id           INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  created_at   TEXT    NOT NULL DEFAULT (datetime('now', 'localtime')),"
    "  raw_text     TEXT    NOT NULL,"
    "  polished_text TEXT   NOT NULL,"
    "  context      TEXT    NOT NULL DEFAULT ''"
    ");";

// A new database takes this step too, since kSchema creates the table without user_id. SQLite has
// no IF NOT EXISTS for a column, hence the check with has_user_id_column() beforehand. The default
// fills the rows that already exist, as NOT NULL requires.
constexpr const char* kMigration =
    "ALTER TABLE history ADD COLUMN user_id TEXT NOT NULL DEFAULT '';"
    "CREATE INDEX IF NOT EXISTS idx_history_user ON history(user_id, created_at);";

// A query that fails counts as an absent column, so open_at() goes on to the migration.
bool has_user_id_column(sqlite3* db) {
  auto s = prepare(db, "SELECT COUNT(*) FROM pragma_table_info('history') WHERE name='user_id'");
  if (!s) return false;
  if (sqlite3_step(s->get()) != SQLITE_ROW) return false;
  if (sqlite3_column_type(s->get(), 0) != SQLITE_INTEGER) return false;
  return sqlite3_column_int64(s->get(), 0) > 0;
}

// "abc" becomes "%abc%", which finds the search anywhere in the text.
std::string pattern_of(const std::string& search) { return "%" + search + "%"; }

// An empty search is the same as none. list() and count() both decide by this, so a page and its
// total cover the same rows.
bool filtered(const std::optional<std::string>& search) { return search && !search->empty(); }

// Column 0 of the first row of a parameterless query, as a 64-bit integer.
Result<std::int64_t, std::string> single_integer(sqlite3* db, const char* sql) {
  auto s = prepare(db, sql);
  if (!s) return unexpected(s.error());
  int rc = sqlite3_step(s->get());
  // A query without rows sets no error on the connection, so that case needs a message of its own.
  if (rc != SQLITE_ROW) return unexpected(rc == SQLITE_DONE ? std::string("Query returned no rows") : errmsg(db));
  if (sqlite3_column_type(s->get(), 0) != SQLITE_INTEGER)
    return unexpected(std::string("Invalid column type at index 0"));
  return static_cast<std::int64_t>(sqlite3_column_int64(s->get(), 0));
}

// "YYYY-MM-DD" with a real calendar date, else none.
std::optional<std::chrono::sys_days> parse_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto number = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  auto y = number(0, 4), m = number(5, 2), d = number(8, 2);
  if (!y || !m || !d) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year{*y}, std::chrono::month{static_cast<unsigned>(*m)},
                                   std::chrono::day{static_cast<unsigned>(*d)}};
  // Digits alone do not make a date: "2023-02-29" gets this far and is refused here.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days{date};
}

}  // namespace

nlohmann::ordered_json to_json(const HistoryEntry& e) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the output.
  nlohmann::ordered_json j;
  j["id"] = e.id;
  j["created_at"] = e.created_at;
  j["raw_text"] = e.raw_text;
  j["polished_text"] = e.polished_text;
  j["context"] = e.context;
  return j;
}

nlohmann::ordered_json to_json(const StatsSummary& s) {
  nlohmann::ordered_json j;
  j["total_usage_count"] = s.total_usage_count;
  j["total_char_count"] = s.total_char_count;
  j["streak_days"] = s.streak_days;
  j["saved_keystrokes"] = s.saved_keystrokes;
  j["saved_time_seconds"] = s.saved_time_seconds;
  return j;
}

nlohmann::ordered_json history_list_json(const std::vector<HistoryEntry>& entries, std::int64_t total) {
  // Created as an array explicitly, so that no entries give [] and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : entries) list.push_back(to_json(e));
  nlohmann::ordered_json j;
  j["entries"] = std::move(list);
  j["total"] = total;
  return j;
}

std::int64_t streak_days(const std::vector<std::string>& dates_newest_first, std::string_view today) {
  auto day = parse_date(today);
  if (!day) return 0;
  std::int64_t streak = 0;
  for (const auto& text : dates_newest_first) {
    auto date = parse_date(text);
    // Each date must lie exactly `streak` days before today. With today 2024-03-01, the dates
    // 03-01, 02-29 and 02-27 give 2: the third is compared with 02-28. A newest date other than
    // today gives 0, and a repeated date ends the run, so the input must be distinct.
    if (!date || *date != *day - std::chrono::days{streak}) break;
    ++streak;
  }
  return streak;
}

Result<std::unique_ptr<HistoryDb>, std::string> HistoryDb::open() {
  auto config = paths::config_dir();
  if (!config) return unexpected(std::string("Cannot find config directory"));
  return open_at(*config / "marlune");
}

Result<std::unique_ptr<HistoryDb>, std::string> HistoryDb::open_at(const std::filesystem::path& dir) {
  std::error_code ec;
  // A status that cannot be read counts as not existing; create_directories() then either accepts
  // the directory or supplies the error to report.
  if (!std::filesystem::exists(std::filesystem::status(dir, ec))) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return unexpected(fmt::format("Failed to create config dir: {}", ec.message()));
  }
  const auto path = dir / "history.db";
  history_log().info("Opening history database at {:?}", path.string());
  // SQLite would block for ever reading a FIFO in the place of the database or its companions.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::filesystem::path file = path.string() + suffix;
    const auto type = std::filesystem::status(file, ec).type();
    // A missing file passes, since SQLite creates what it needs. Links are followed, so a link to
    // a regular file passes too, while a type that cannot be determined is refused.
    if (type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::regular)
      return unexpected(fmt::format("Failed to open history db: {} is not a regular file", file.filename().string()));
  }
  sqlite3* db = nullptr;
  // NOMUTEX leaves out SQLite's own lock on the connection, so mutex_ is what keeps threads from
  // using it at the same time.
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed. It
    // is null when SQLite could not allocate one; the text then comes from the code, and closing
    // null does nothing.
    std::string m = db ? errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return unexpected(fmt::format("Failed to open history db: {}", m));
  }
  sqlite3_extended_result_codes(db, 1);
  // Set before the schema runs, because that step can already meet a lock held by another process.
  sqlite3_busy_timeout(db, 5000);
  if (auto r = exec(db, kSchema); !r) {
    sqlite3_close(db);
    return unexpected(fmt::format("Failed to init history table: {}", r.error()));
  }
  if (!has_user_id_column(db)) {
    history_log().info("Migrating history table: adding user_id column");
    if (auto r = exec(db, kMigration); !r) {
      sqlite3_close(db);
      return unexpected(fmt::format("Failed to migrate history table: {}", r.error()));
    }
  }
  // The constructor is private, so make_unique cannot reach it. From here the destructor closes
  // the connection; the failure paths above close it by hand.
  return std::unique_ptr<HistoryDb>(new HistoryDb(db));
}

// sqlite3_close() refuses while a statement is unfinalized, so code run through with_connection()
// must finalize its own.
HistoryDb::~HistoryDb() { sqlite3_close(db_); }

Result<HistoryEntry, std::string> HistoryDb::insert(const std::string& raw_text, const std::string& polished_text,
                                                    const std::string& context, const std::string& user_id) {
  std::lock_guard lock(mutex_);
  {
    auto s = prepare(db_, "INSERT INTO history (raw_text, polished_text, context, user_id) VALUES (?1, ?2, ?3, ?4)");
    if (!s) return unexpected(fmt::format("Failed to insert history: {}", s.error()));
    bind_text(s->get(), 1, raw_text);
    bind_text(s->get(), 2, polished_text);
    bind_text(s->get(), 3, context);
    bind_text(s->get(), 4, user_id);
    if (sqlite3_step(s->get()) != SQLITE_DONE) return unexpected(fmt::format("Failed to insert history: {}", errmsg(db_)));
  }
  // The rowid belongs to the connection, not to the statement; the lock held since the INSERT
  // keeps another thread's insert from replacing it.
  const auto id = sqlite3_last_insert_rowid(db_);
  HistoryEntry entry;
  {
    // Read back because the database fills in created_at. The SELECT stops at its row without
    // running to the end, so leaving this block, which finalizes it, ends the read before the
    // trim.
    auto s = prepare(db_, "SELECT id, created_at, raw_text, polished_text, context FROM history WHERE id = ?1");
    if (!s) return unexpected(fmt::format("Failed to read inserted entry: {}", s.error()));
    sqlite3_bind_int64(s->get(), 1, id);
    int rc = sqlite3_step(s->get());
    if (rc != SQLITE_ROW) {
      return unexpected(fmt::format("Failed to read inserted entry: {}",
                                    rc == SQLITE_DONE ? std::string("Query returned no rows") : errmsg(db_)));
    }
    auto e = read_entry(s->get());
    if (!e) return unexpected(fmt::format("Failed to read inserted entry: {}", e.error()));
    entry = std::move(*e);
  }
  // The row is stored: a failed trim must not make the caller think otherwise.
  if (auto r = exec(db_, "DELETE FROM history WHERE id NOT IN (SELECT id FROM history ORDER BY id DESC LIMIT 100)");
      !r) {
    history_log().warn("Failed to trim old history: {}", r.error());
  }
  // The new row has the highest id, so the trim keeps it: with 101 rows, the one with the lowest
  // id goes. The limit counts rows of all user_id values together and is written out in the SQL,
  // so it has to change together with kHistoryKeep.
  return entry;
}

Result<std::vector<HistoryEntry>, std::string> HistoryDb::list(const std::optional<std::string>& search,
                                                               std::int64_t limit, std::int64_t offset) {
  std::lock_guard lock(mutex_);
  const bool filter = filtered(search);
  auto s = prepare(db_, filter ? "SELECT id, created_at, raw_text, polished_text, context FROM history WHERE "
                                 "raw_text LIKE ?1 OR polished_text LIKE ?1 ORDER BY id DESC LIMIT ?2 OFFSET ?3"
                               : "SELECT id, created_at, raw_text, polished_text, context FROM history ORDER BY "
                                 "id DESC LIMIT ?1 OFFSET ?2");
  if (!s) return unexpected(s.error());
  // The filter takes ?1 for both LIKE tests and moves limit and offset to ?2 and ?3; without it
  // they are ?1 and ?2.
  int i = 1;
  if (filter) bind_text(s->get(), i++, pattern_of(*search));
  sqlite3_bind_int64(s->get(), i++, limit);
  sqlite3_bind_int64(s->get(), i, offset);
  std::vector<HistoryEntry> out;
  for (;;) {
    int rc = sqlite3_step(s->get());
    if (rc == SQLITE_DONE) break;
    // An error partway discards the rows already read, so the caller never gets a shortened page
    // as a success.
    if (rc != SQLITE_ROW) return unexpected(errmsg(db_));
    auto e = read_entry(s->get());
    if (!e) return unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

Result<std::int64_t, std::string> HistoryDb::count(const std::optional<std::string>& search) {
  std::lock_guard lock(mutex_);
  const bool filter = filtered(search);
  auto s = prepare(db_, filter ? "SELECT COUNT(*) FROM history WHERE raw_text LIKE ?1 OR polished_text LIKE ?1"
                               : "SELECT COUNT(*) FROM history");
  if (!s) return unexpected(s.error());
  if (filter) bind_text(s->get(), 1, pattern_of(*search));
  // COUNT(*) gives one row even for an empty table, so any other result is a failure.
  if (sqlite3_step(s->get()) != SQLITE_ROW) return unexpected(errmsg(db_));
  return static_cast<std::int64_t>(sqlite3_column_int64(s->get(), 0));
}

Result<bool, std::string> HistoryDb::remove(std::int64_t id) {
  std::lock_guard lock(mutex_);
  auto s = prepare(db_, "DELETE FROM history WHERE id = ?1");
  if (!s) return unexpected(s.error());
  sqlite3_bind_int64(s->get(), 1, id);
  if (sqlite3_step(s->get()) != SQLITE_DONE) return unexpected(errmsg(db_));
  // An unknown id is not an error but gives false. The change count belongs to the connection, so
  // it is read under the same lock as the DELETE.
  return sqlite3_changes(db_) != 0;
}

Result<void, std::string> HistoryDb::clear() {
  std::lock_guard lock(mutex_);
  // Ids go on from the highest one used, since AUTOINCREMENT keeps its counter apart from the
  // rows.
  return exec(db_, "DELETE FROM history");
}

Result<StatsSummary, std::string> HistoryDb::get_stats_summary(std::chrono::system_clock::time_point now) {
  // The mutex is not recursive, so the figures come from the lock-free helpers; calling count()
  // here would lock it a second time.
  std::lock_guard lock(mutex_);
  StatsSummary out;
  auto usage = single_integer(db_, "SELECT COUNT(*) FROM history");
  if (!usage) return unexpected(usage.error());
  out.total_usage_count = *usage;
  // LENGTH() of a text counts characters.
  auto chars = single_integer(db_, "SELECT COALESCE(SUM(LENGTH(polished_text)), 0) FROM history");
  // SUM over no rows is NULL, which single_integer() would reject as a wrong type; COALESCE turns
  // it into 0.
  if (!chars) return unexpected(chars.error());
  out.total_char_count = *chars;

  // DISTINCT and the descending order provide what streak_days() requires: each day once, newest
  // first.
  auto s = prepare(db_, "SELECT DISTINCT DATE(created_at) AS d FROM history ORDER BY d DESC");
  if (!s) return unexpected(s.error());
  std::vector<std::string> dates;
  // A failing step keeps what was collected; a NULL date (unreadable created_at) is skipped.
  while (sqlite3_step(s->get()) == SQLITE_ROW) {
    if (sqlite3_column_type(s->get(), 0) != SQLITE_TEXT) continue;
    dates.push_back(column_text(s->get(), 0));
  }
  out.streak_days = dates.empty() ? 0 : streak_days(dates, local_date(now));
  out.saved_keystrokes = out.total_char_count * 4;
  // One and a half seconds per character, multiplied first so that the division rounds down only
  // once: 7 characters give 21 / 2 = 10 seconds, and 28 keystrokes.
  out.saved_time_seconds = out.total_char_count * 3 / 2;
  return out;
}

}  // namespace marlune::history
