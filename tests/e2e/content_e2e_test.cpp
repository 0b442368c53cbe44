// The dashboard page's history, statistics and template commands in the real program, driven
// through its page bridge under a private X server with a fresh home.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "fakes/fake_batch_server.h"
#include "history/history_db.h"
#include "settings/settings.h"
#include "support/temp_dirs.h"
#include "support/webdriver.h"
#include "support/xvfb.h"

namespace marlune {
namespace {

using nlohmann::json;

class DashboardContent : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no program is started without a
    // display.
    ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb did not start";
    // The environment is changed here, before a test body creates its WebDriverSession, because a
    // process gets its environment when it starts.
    setenv("MARLUNE_ANALYTICS_HOST", analytics_.host().c_str(), 1);
    setenv("MARLUNE_ANALYTICS_KEY", "", 1);
    unsetenv("PULSE_SERVER");
  }
  void TearDown() override {
    unsetenv("MARLUNE_ANALYTICS_HOST");
    unsetenv("MARLUNE_ANALYTICS_KEY");
  }

  // Members are built in this order and destroyed in reverse, so the directories outlive the X
  // server and the analytics server. The driver is a local of each test body and is gone before
  // all three.
  testing::TempDirs dirs_;
  testing::Xvfb xvfb_{"1280x800x24"};
  testing::FakeBatchServer analytics_;
};

// A history.db written before the program starts, with rows on fixed past days.
void write_fixture_history() {
  auto db = history::HistoryDb::open();
  // gtest's ASSERT macros need a function that returns void, so a failed open is reported here and
  // not through a return value.
  ASSERT_TRUE(db.has_value()) << db.error();
  (*db)->with_connection([](sqlite3* c) {
    // The ids are left to the database: in a fresh table the rows get 1 and 2 in the order
    // written, which the history check relies on.
    ASSERT_EQ(sqlite3_exec(c,
                           "INSERT INTO history (created_at, raw_text, polished_text, context) VALUES "
                           "('2024-05-01 09:00:00', 'ni hao', '你好', 'Chat'),"
                           "('2024-05-02 10:30:00', 'send the report', 'Send the report.', 'Email');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  });
}

TEST_F(DashboardContent, HistoryStatsAndTemplatesThroughThePage) {
  // Must come before the session: the program is to find these rows at its start.
  write_fixture_history();
  testing::WebDriverSession driver(MARLUNE_BINARY, {"--automation"});
  ASSERT_TRUE(driver.ok()) << driver.created().dump();

  // Entries are expected newest first, so id 2 precedes id 1.
  auto history = driver.call("get_history", {{"search", nullptr}, {"limit", 10}, {"offset", 0}});
  EXPECT_EQ(history, (json{{"ok",
                            {{"entries",
                              {{{"id", 2},
                                {"created_at", "2024-05-02 10:30:00"},
                                {"raw_text", "send the report"},
                                {"polished_text", "Send the report."},
                                {"context", "Email"}},
                               {{"id", 1},
                                {"created_at", "2024-05-01 09:00:00"},
                                {"raw_text", "ni hao"},
                                {"polished_text", "你好"},
                                {"context", "Chat"}}}},
                             {"total", 2}}}}));
  // The 18 characters come from the polished texts: 2 for "你好" and 16 for "Send the report.",
  // counted as characters, not UTF-8 bytes. The expected 72 keystrokes are 4 times 18, and the 27
  // seconds 1.5 times 18. The two days are consecutive but long past, so the streak is 0.
  EXPECT_EQ(driver.call("get_stats_summary", json::object()),
            (json{{"ok",
                   {{"total_usage_count", 2},
                    {"total_char_count", 18},
                    {"streak_days", 0},
                    {"saved_keystrokes", 72},
                    {"saved_time_seconds", 27}}}}));

  EXPECT_EQ(driver.call("update_template", {{"id", "email"}, {"prompt", "邮件要短"}}), (json{{"ok", nullptr}}));
  auto preview = driver.call("preview_full_prompt", {{"category", "email"}});
  ASSERT_TRUE(preview.contains("ok")) << preview.dump();
  // Only this part of the prompt is matched, so the wording around it may change without breaking
  // the test.
  EXPECT_NE(preview["ok"].get<std::string>().find("当前应用: {自动检测}\n邮件要短\n\n"), std::string::npos);
  // Only the email template was edited, so this also expects it to be first in the list.
  EXPECT_EQ(driver.call("get_templates", json::object())["ok"][0]["is_customized"], true);
}

TEST_F(DashboardContent, HotwordsEditedFromThePageReachTheSettingsFile) {
  testing::WebDriverSession driver(MARLUNE_BINARY, {"--automation"});
  ASSERT_TRUE(driver.ok()) << driver.created().dump();
  // The spaces around the term are there to be trimmed: the reply must hold "MarLune".
  auto added = driver.call("add_hotword", {{"term", " MarLune "}, {"category", "tool"}, {"scenes", {"coding"}}});
  ASSERT_TRUE(added.contains("ok")) << added.dump();
  EXPECT_EQ(added["ok"]["term"], "MarLune");
  // U+3000 is the ideographic space, so trimming ASCII blanks alone would let this term through as
  // non-empty.
  EXPECT_EQ(driver.call("add_hotword", {{"term", "\u3000"}, {"category", "tool"}}), (json{{"error", "热词不能为空"}}));
  // The list equals the one added entry, so the rejected term left nothing behind.
  EXPECT_EQ(driver.call("get_hotwords", json::object()), (json{{"ok", json::array({added["ok"]})}}));
  // Loaded in the test's own process, which shows that the entry was written to disk and not just
  // kept in the program's memory.
  auto file = settings::Settings::load();
  ASSERT_TRUE(file.has_value());
  ASSERT_EQ(file->user_hotwords.size(), 1u);
  EXPECT_EQ(file->user_hotwords[0].id, added["ok"]["id"]);
  // Nobody is signed in: the sync answers at once.
  EXPECT_EQ(driver.call("sync_hotwords", json::object()), (json{{"ok", {{"pushed", 0}, {"pulled", 0}}}}));
}

}  // namespace
}  // namespace marlune
