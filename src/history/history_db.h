#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

struct sqlite3;

namespace marlune::history {

struct HistoryEntry {
  std::int64_t id = 0;
  std::string created_at;
  std::string raw_text;
  std::string polished_text;
  std::string context;
  bool operator==(const HistoryEntry&) const = default;
};

// {"id", "created_at", "raw_text", "polished_text", "context"} in this order.
nlohmann::ordered_json to_json(const HistoryEntry& e);

// The usage figures of the dashboard's home page.
struct StatsSummary {
  std::int64_t total_usage_count = 0;
  std::int64_t total_char_count = 0;  // characters of every polished text, not bytes
  std::int64_t streak_days = 0;       // consecutive local days with a row, ending today
  std::int64_t saved_keystrokes = 0;
  std::int64_t saved_time_seconds = 0;
  bool operator==(const StatsSummary&) const = default;
};

// The five figures in declared order.
nlohmann::ordered_json to_json(const StatsSummary& s);

// {"entries": [...], "total": n}.
nlohmann::ordered_json history_list_json(const std::vector<HistoryEntry>& entries, std::int64_t total);

// The day streak over distinct "YYYY-MM-DD" dates, newest first, ending at local date `today`
// ("YYYY-MM-DD"). Stops at the first date that does not parse or is not the next day back. Pure.
std::int64_t streak_days(const std::vector<std::string>& dates_newest_first, std::string_view today);

// Rows kept by every insert.
inline constexpr int kHistoryKeep = 100;

// The dictation history: one SQLite connection behind one mutex. Every operation takes the
// mutex for its whole statement sequence; any thread; blocks on the disk (up to the 5 s busy
// time-out when another process holds the file).
class HistoryDb {
 public:
  // "history.db" in the program's configuration folder, created with its schema when missing.
  static Result<std::unique_ptr<HistoryDb>, std::string> open();
  // The same at an explicit path (tests).
  static Result<std::unique_ptr<HistoryDb>, std::string> open_at(const std::filesystem::path& dir);
  ~HistoryDb();
  HistoryDb(const HistoryDb&) = delete;
  HistoryDb& operator=(const HistoryDb&) = delete;

  Result<HistoryEntry, std::string> insert(const std::string& raw_text, const std::string& polished_text,
                                           const std::string& context, const std::string& user_id);
  Result<std::vector<HistoryEntry>, std::string> list(const std::optional<std::string>& search,
                                                      std::int64_t limit, std::int64_t offset);
  Result<std::int64_t, std::string> count(const std::optional<std::string>& search);
  Result<bool, std::string> remove(std::int64_t id);  // the "delete" operation
  Result<void, std::string> clear();
  // The figures over every row, the streak ending on the local date of `now`.
  Result<StatsSummary, std::string> get_stats_summary(
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  // For the statistics queries that live with their commands: runs `fn` with the connection
  // while the mutex is held.
  template <class F>
  auto with_connection(F&& fn) {
    std::lock_guard lock(mutex_);
    return fn(db_);
  }

 private:
  explicit HistoryDb(sqlite3* db) : db_(db) {}
  std::mutex mutex_;
  sqlite3* db_;
};

}  // namespace marlune::history
