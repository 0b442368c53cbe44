// The program started as a process with a fresh home.

#include <gtest/gtest.h>

#include "settings/settings.h"
#include "support/process.h"
#include "support/temp_dirs.h"

namespace marlune {
namespace {

using testing::read_file;
using testing::run_process;
using testing::TempDirs;
using testing::write_file;

// GoogleTest builds a new fixture for each test, so dirs_ starts empty every time and only the two
// launches within one test share a home.
class Startup : public ::testing::Test {
 protected:
  testing::ProcessResult start() { return run_process({MARLUNE_BINARY}); }
  std::filesystem::path settings_file() const { return dirs_.app_config() / "settings.json"; }
  TempDirs dirs_;
};

// Gives nullopt for text that is not JSON, for JSON that is not valid settings and for settings
// without an id, so a value also proves that the file is readable.
std::optional<std::string> device_id_in(const std::string& text) {
  auto tree = json::parse(text);
  if (!tree) return std::nullopt;
  auto s = settings::read_settings(*tree);
  if (!s) return std::nullopt;
  return s->device_id;
}

TEST_F(Startup, FirstLaunchCreatesSettingsLogAndHistory) {
  auto r = start();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto text = read_file(settings_file());
  auto id = device_id_in(text);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->size(), 36u);
  settings::Settings expected;
  expected.device_id = id;
  // Only the id is filled in, so the file must hold the default of every other setting, byte for
  // byte.
  EXPECT_EQ(text, settings::to_file_text(expected));
  EXPECT_TRUE(std::filesystem::is_regular_file(dirs_.app_config() / "history.db"));
  auto log = read_file(dirs_.data() / "marlune" / "logs" / "marlune.log");
  // The newline right after the eight characters makes the match fail if more of the id were
  // logged.
  EXPECT_NE(log.find("[Analytics] Generated new device_id: " + id->substr(0, 8) + "\n"), std::string::npos);
  EXPECT_NE(r.err.find("─── MarLune started ───"), std::string::npos);

  // A second launch keeps the file as it is.
  auto before = std::filesystem::last_write_time(settings_file());
  ASSERT_EQ(start().exit_code, 0);
  EXPECT_EQ(read_file(settings_file()), text);
  // Catches a rewrite with identical text, which the comparison above cannot see.
  EXPECT_EQ(std::filesystem::last_write_time(settings_file()), before);
}

TEST_F(Startup, CorruptSettingsAreKeptAsBadAndReplaced) {
  // The JSON breaks off after a valid key, so parsing fails. The broken text must survive
  // unchanged under the .bad name while a new file with an id takes its place.
  write_file(settings_file(), "{\"silence_threshold_ms\": oops");
  auto r = start();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(dirs_.app_config() / "settings.json.bad"), "{\"silence_threshold_ms\": oops");
  EXPECT_TRUE(device_id_in(read_file(settings_file())).has_value());
  EXPECT_NE(r.err.find("WARN marlune_lib] Settings file could not be read (JSON error: "), std::string::npos) << r.err;
}

TEST_F(Startup, UnopenableHistoryStopsWithStatus101) {
  // A folder at the database's path exists but cannot be opened as a database, so this start fails
  // where a missing file would simply be created.
  std::filesystem::create_directories(dirs_.app_config() / "history.db");
  auto r = start();
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_NE(r.err.find("Failed to open history database: Failed to open history db: "), std::string::npos) << r.err;
}

TEST_F(Startup, UnwritableLogFolderStillStarts) {
  // A regular file takes the place of the logs folder's parent, so the folder cannot be created.
  // The message is therefore looked for in stderr.
  write_file(dirs_.data() / "marlune", "a file where the folder should be");
  auto r = start();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("Log file: "), std::string::npos);
}

}  // namespace
}  // namespace marlune
