// A FIFO in the place of any file the program reads at start or on a command is refused at
// once: nothing waits for a writer that never comes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "auth/token_store.h"
#include "common/file_write.h"
#include "history/history_db.h"
#include "hotword/cloud.h"
#include "lib/logging.h"
#include "settings/settings.h"
#include "styles/styles.h"
#include "support/temp_dirs.h"

namespace marlune {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(SpecialFiles, AFifoInPlaceOfAnyReadFileIsRefusedAtOnce) {
  struct Case {
    std::string_view name;
    std::function<fs::path(const testing::TempDirs&)> path;
    std::function<std::string()> call;  // what the reader answered
    std::string expected;
  };
  const Case cases[] = {
      {"tokens", [](auto&) { return auth::TokenStore::fallback_dir() / "tokens.json"; },
       [] { return auth::TokenStore::load() ? "tokens" : "none"; }, "none"},
      {"user record", [](auto&) { return auth::TokenStore::fallback_dir() / "user.json"; },
       [] { return auth::TokenStore::load_user_info() ? "user" : "none"; }, "none"},
      {"settings", [](const testing::TempDirs& d) { return d.app_config() / "settings.json"; },
       [] {
         auto s = settings::Settings::load();
         return s ? std::string("settings") : s.error().message();
       },
       "IO error: not a regular file"},
      {"templates", [](const testing::TempDirs& d) { return d.app_config() / "templates.json"; },
       [] {
         auto stored = styles::read_customizations_at(*styles::storage_path());
         return stored ? std::string("read") : stored.error();
       },
       "not a regular file"},
      {"history", [](const testing::TempDirs& d) { return d.app_config() / "history.db"; },
       [] {
         auto db = history::HistoryDb::open();
         return db ? std::string("opened") : db.error();
       },
       "Failed to open history db: history.db is not a regular file"},
      {"history journal", [](const testing::TempDirs& d) { return d.app_config() / "history.db-wal"; },
       [] {
         auto db = history::HistoryDb::open();
         return db ? std::string("opened") : db.error();
       },
       "Failed to open history db: history.db-wal is not a regular file"},
      {"deleted hotwords", [](const testing::TempDirs& d) { return d.app_config() / "deleted_hotwords.json"; },
       [] { return std::to_string(hotword::load_deleted(*hotword::deleted_path()).size()); }, "0"},
      // In a folder the file may be used in: the FIFO is what is refused.
      {"log file",
       [](const testing::TempDirs& d) {
         const auto dir = d.data() / "marlune" / "logs";
         (void)make_private_dir(dir);
         return dir / "marlune.log";
       },
       [] { return open_log_file(log_dir() / "marlune.log") ? "opened" : "refused"; }, "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDirs dirs;
    const fs::path fifo = c.path(dirs);
    fs::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::promise<std::string> answered;
    auto answer = answered.get_future();
    std::thread reader([&] { answered.set_value(c.call()); });
    const bool in_time = answer.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(in_time) << "the reader waits on the FIFO";
    if (!in_time) {
      // Gives a blocked reader its end of file and a blocked writer a reader, so the thread ends.
      const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      const int r = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
      if (r >= 0) ::close(r);
    }
    reader.join();
    EXPECT_EQ(answer.get(), c.expected);
  }
}

}  // namespace
}  // namespace marlune
