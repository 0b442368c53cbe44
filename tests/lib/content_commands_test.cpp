// The history, statistics and template commands through the command table.

#include <future>

#include <gtest/gtest.h>

#include "fakes/fake_shell.h"
#include "lib/app_state.h"
#include "lib/commands.h"
#include "styles/styles.h"
#include "support/temp_dirs.h"

namespace marlune {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Builds the application state by hand from a history database and default settings, then sends
// commands through the real table and waits for each reply.
class ContentCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto history = history::HistoryDb::open();
    // A failed ASSERT in SetUp skips the test body, so the history is dereferenced below only when
    // it opened.
    ASSERT_TRUE(history.has_value());
    settings::Settings s;
    // The hotkey configuration is derived from the same settings object, so both start out in
    // agreement.
    state_ = std::make_shared<AppState>(s, hotkey::SharedHotkeyConfig::from_settings(s), std::move(*history),
                                        std::make_shared<auth::AuthManager>());
    dispatcher_ = std::make_unique<CommandDispatcher>(
        CommandContext{state_, std::make_shared<testing::FakeShell>()}, command_table());
  }

  // The reply as JSON, or {"error": text}.
  json call(const std::string& name, const json& args = json::object()) {
    // The reply arrives through a callback, possibly on another thread, and the promise turns it
    // into a value this function can wait for.
    std::promise<shell::CommandReply> p;
    auto f = p.get_future();
    dispatcher_->invoke("dashboard", name, args, [&](shell::CommandReply r) { p.set_value(std::move(r)); });
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a timeout, get still blocks until the reply comes, which keeps p alive for the
    // callback that refers to it.
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    auto r = f.get();
    return r ? json::parse(r->dump()) : json{{"error", r.error()}};
  }

  // Comes before state_, so the directories outlast the open history database.
  testing::TempDirs dirs_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<CommandDispatcher> dispatcher_;
};

TEST_F(ContentCommands, HistoryListSearchDeleteAndClear) {
  EXPECT_EQ(call("get_history"), (json{{"entries", json::array()}, {"total", 0}}));
  EXPECT_EQ(call("get_stats_summary"), (json{{"total_usage_count", 0},
                                             {"total_char_count", 0},
                                             {"streak_days", 0},
                                             {"saved_keystrokes", 0},
                                             {"saved_time_seconds", 0}}));
  // The text serves as both raw and final text, and the order decides the expected newest-first
  // listing.
  for (const char* text : {"alpha one", "beta", "alpha two"}) ASSERT_TRUE(state_->history->insert(text, text, "Chat", "u"));

  struct Case {
    std::string_view name;
    json args;
    std::vector<std::string> raw;
    std::int64_t total;
  };
  // Limit and offset only choose the page: searching "alpha" with limit 1 returns one row but a
  // total of 2. The search ignores case, as "ALPHA" shows.
  const Case cases[] = {
      {"defaults", json::object(), {"alpha two", "beta", "alpha one"}, 3},
      {"empty search and nulls", {{"search", ""}, {"limit", nullptr}, {"offset", nullptr}},
       {"alpha two", "beta", "alpha one"}, 3},
      {"search narrows the total", {{"search", "alpha"}, {"limit", 1}}, {"alpha two"}, 2},
      {"offset", {{"search", "ALPHA"}, {"offset", 1}}, {"alpha one"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("get_history", c.args);
    ASSERT_TRUE(r.contains("entries")) << r.dump();
    std::vector<std::string> raw;
    for (const auto& e : r["entries"]) raw.push_back(e["raw_text"]);
    EXPECT_EQ(raw, c.raw);
    EXPECT_EQ(r["total"], c.total);
  }
  // With limit 1 this is the newest row, "alpha two", whose id is used for the delete below.
  auto first = call("get_history", {{"limit", 1}})["entries"][0];
  EXPECT_EQ(first.size(), 5u);
  EXPECT_EQ(first["context"], "Chat");

  EXPECT_EQ(call("get_history", {{"limit", "10"}})["error"],
            "invalid args `limit` for command `get_history`: invalid type: string, expected i64");
  EXPECT_EQ(call("delete_history_entry", {{"id", first["id"]}}), json(true));
  EXPECT_EQ(call("delete_history_entry", {{"id", 999}}), json(false));
  // One of three rows is gone, and the summary follows with 2.
  EXPECT_EQ(call("get_stats_summary")["total_usage_count"], 2);
  EXPECT_EQ(call("clear_history"), json(nullptr));
  EXPECT_EQ(call("get_history")["total"], 0);
}

TEST_F(ContentCommands, TemplatesReachThePreview) {
  auto before = call("preview_full_prompt", {{"category", "chat"}});
  EXPECT_EQ(call("update_template", {{"id", "chat"}, {"prompt", "我的聊天规则"}}), json(nullptr));
  auto after = call("preview_full_prompt", {{"category", "chat"}}).get<std::string>();
  EXPECT_NE(after.find("当前应用: {自动检测}\n我的聊天规则\n\n"), std::string::npos);
  // Guards against the custom chat prompt showing up for a category it was not set for.
  EXPECT_NE(call("preview_full_prompt", {{"category", "unknown"}}), json(after));

  auto list = call("get_templates");
  ASSERT_EQ(list.size(), 5u);
  // Updating changes the prompt and the flag, while the name and description stay as they were.
  EXPECT_EQ(list[1], (json{{"id", "chat"},
                           {"name", "聊天模式"},
                           {"description", "微信、Slack、Discord、Telegram 等即时通讯"},
                           {"prompt", "我的聊天规则"},
                           {"is_customized", true}}));
  auto reset = call("reset_template", {{"id", "chat"}});
  EXPECT_EQ(reset["is_customized"], false);
  // After the reset the preview must match the one taken before the update, character for
  // character.
  EXPECT_EQ(call("preview_full_prompt", {{"category", "chat"}}), before);
  EXPECT_EQ(call("reset_template", {{"id", "mail"}})["error"], "Unknown template id: mail");
  // Leaving out the prompt is an error and does not count as a reset or as an empty prompt.
  EXPECT_EQ(call("update_template", {{"id", "chat"}})["error"],
            "invalid args `prompt` for command `update_template`: command update_template missing required key "
            "prompt");
}

}  // namespace
}  // namespace marlune
