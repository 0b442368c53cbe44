#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
