// The history, statistics, template and hotword commands through the command table, saving to a
// temporary home.

#include <gtest/gtest.h>

#include "fakes/fake_shell.h"
#include "support/app_fixture.h"
#include "lib/app_state.h"
#include "lib/commands/commands.h"
#include "styles/styles.h"
#include "support/log_capture.h"
#include "support/temp_dirs.h"

namespace marlune {
namespace {

using namespace std::chrono_literals;
using hotword::Hotword;
using nlohmann::json;

// Each test starts with fresh state and a fresh history. Commands go through the real command
// table, while tests also read and change state_ directly to set up cases that no command would
// produce.
class ContentCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = testing::fresh_app_state();
    dispatcher_ = std::make_unique<CommandDispatcher>(
        CommandContext{state_, std::make_shared<testing::FakeShell>()}, command_table());
  }

  // The reply as JSON, or {"error": text}.
  json call(const std::string& name, const json& args = json::object()) {
    // The fake shell only completes the CommandContext here; no test in this fixture looks at it.
    auto r = testing::call_command(*dispatcher_, name, args);
    // Dumping and parsing again gives plain json, which sorts object keys, so the comparisons
    // below ignore key order. Tests that care about order read the file text instead.
    return r ? json::parse(r->dump()) : json{{"error", r.error()}};
  }
  // The list is copied out, so a record a test holds keeps its old values when a later command
  // changes the live settings.
  std::vector<Hotword> list() { return state_->settings.with([](settings::Settings& s) { return s.user_hotwords; }); }
  std::filesystem::path file() const { return dirs_.app_config() / "settings.json"; }

  // Declared first, so the directories exist before SetUp runs and are removed only after the
  // dispatcher and the state are gone.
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
  // Insertion order matters: the cases expect the newest first, so "alpha two" leads and "alpha
  // one" comes last.
  for (const char* text : {"alpha one", "beta", "alpha two"}) ASSERT_TRUE(state_->history->insert(text, text, "Chat", "u"));

  // raw holds the expected texts in reply order. total counts all matches, before limit and offset
  // cut the page.
  struct Case {
    std::string_view name;
    json args;
    std::vector<std::string> raw;
    std::int64_t total;
  };
  // With "alpha" and limit 1, two rows match and only "alpha two" is returned, yet total stays 2.
  // "ALPHA" matches the same two rows, so case does not count, and offset 1 skips "alpha two". A
  // null limit or offset acts like a missing one.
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
  auto first = call("get_history", {{"limit", 1}})["entries"][0];
  EXPECT_EQ(first.size(), 5u);
  EXPECT_EQ(first["context"], "Chat");

  // A number sent as text is refused rather than converted, and the error names both the argument
  // and the command.
  EXPECT_EQ(call("get_history", {{"limit", "10"}})["error"],
            "invalid args `limit` for command `get_history`: invalid type: string, expected i64");
  // The boolean tells whether a row was removed, so an id that does not exist gives false and not
  // an error.
  EXPECT_EQ(call("delete_history_entry", {{"id", first["id"]}}), json(true));
  EXPECT_EQ(call("delete_history_entry", {{"id", 999}}), json(false));
  // Three rows were inserted and one deleted, so the count of 2 shows that deleting an entry also
  // lowers the statistics.
  EXPECT_EQ(call("get_stats_summary")["total_usage_count"], 2);
  EXPECT_EQ(call("clear_history"), json(nullptr));
  EXPECT_EQ(call("get_history")["total"], 0);
}

TEST_F(ContentCommands, TemplatesReachThePreview) {
  // Kept to show later that a reset brings back exactly the same preview, not merely some default
  // text.
  auto before = call("preview_full_prompt", {{"category", "chat"}});
  EXPECT_EQ(call("update_template", {{"id", "chat"}, {"prompt", "我的聊天规则"}}), json(nullptr));
  auto after = call("preview_full_prompt", {{"category", "chat"}}).get<std::string>();
  // The custom prompt must follow the line for the current application directly and end with a
  // blank line. Searching for the joined text checks the position as well as the presence.
  EXPECT_NE(after.find("当前应用: {自动检测}\n我的聊天规则\n\n"), std::string::npos);
  EXPECT_NE(call("preview_full_prompt", {{"category", "unknown"}}), json(after));

  auto list = call("get_templates");
  // An ASSERT, because the next check indexes into the list.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[1], (json{{"id", "chat"},
                           {"name", "聊天模式"},
                           {"description", "微信、Slack、Discord、Telegram 等即时通讯"},
                           {"prompt", "我的聊天规则"},
                           {"is_customized", true}}));
  // The reply is the template itself, so its is_customized flag can be read without fetching the
  // list again.
  auto reset = call("reset_template", {{"id", "chat"}});
  EXPECT_EQ(reset["is_customized"], false);
  EXPECT_EQ(call("preview_full_prompt", {{"category", "chat"}}), before);
  EXPECT_EQ(call("reset_template", {{"id", "mail"}})["error"], "Unknown template id: mail");
  EXPECT_EQ(call("update_template", {{"id", "chat"}})["error"],
            "invalid args `prompt` for command `update_template`: command update_template missing required key "
            "prompt");
}

TEST_F(ContentCommands, AddTrimsRefusesBlanksAndWritesTheFile) {
  // A case with an error expects a refusal and leaves term and scenes unused.
  struct Case {
    std::string_view name;
    json args;
    std::string error;  // empty: added
    std::string term;
    std::vector<std::string> scenes;
  };
  const Case cases[] = {
      {"only blanks", {{"term", " \u3000\t\u00a0 "}, {"category", "tool"}}, "热词不能为空", "", {}},
      {"empty", {{"term", ""}, {"category", "tool"}}, "热词不能为空", "", {}},
      {"unknown category", {{"term", "x"}, {"category", "animal"}},
       "invalid args `category` for command `add_hotword`: unknown variant `animal`, expected one of `person`, "
       "`company_product`, `project`, `client`, `tool`, `tech_term`, `finance_term`, `medical_term`, `game_term`, "
       "`other`",
       "", {}},
      {"trimmed, no scenes", {{"term", "\u3000 MarLune \n"}, {"category", "tool"}}, "", "MarLune", {"general"}},
      {"null scenes", {{"term", "A"}, {"category", "person"}, {"scenes", nullptr}}, "", "A", {"general"}},
      {"empty scenes", {{"term", "A"}, {"category", "person"}, {"scenes", json::array()}}, "", "A", {"general"}},
      {"duplicates kept", {{"term", "A"}, {"category", "person"}, {"scenes", {"coding", "coding"}}}, "", "A",
       {"coding", "coding"}},
  };
  testing::LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("add_hotword", c.args);
    if (!c.error.empty()) {
      EXPECT_EQ(r, (json{{"error", c.error}}));
      continue;
    }
    ASSERT_TRUE(r.is_object() && !r.contains("error")) << r.dump();
    EXPECT_EQ(r["term"], c.term);
    EXPECT_EQ(r["scenes"], json(c.scenes));
    EXPECT_EQ(r["enabled"], true);
    EXPECT_EQ(r["needs_sync"], true);
    EXPECT_EQ(r["created_at"], r["updated_at"]);
    EXPECT_EQ(r["id"].get<std::string>().size(), 36u);
    // A new record goes to the end of the list, and the reply must equal the stored record in
    // full, not just in the fields checked above.
    EXPECT_EQ(json::parse(hotword::to_json(list().back()).dump()), r);
    EXPECT_TRUE(logs.contains("INFO marlune_lib] [Hotword] 添加: " + c.term + " (" + r["id"].get<std::string>() + ")"));
  }
  // Three of the seven cases are refused, so four records remain: "MarLune" and three times "A".
  // The size is asserted first because the next line indexes up to 3.
  ASSERT_EQ(list().size(), 4u);
  EXPECT_NE(list()[2].id, list()[3].id);  // the same term twice is two records

  // The file holds the whole list, each record's keys in field order.
  const auto h = list().front();
  // The whole text is compared with the serialized live settings, so formatting and key order
  // count too.
  const auto text = testing::read_file(file());
  EXPECT_EQ(text, settings::to_file_text(state_->settings.get()));
  // The comma after the closing brace is there because three more records follow this first one.
  EXPECT_NE(text.find("\"user_hotwords\": [\n    {\n      \"id\": \"" + h.id +
                      "\",\n      \"term\": \"MarLune\",\n      \"category\": \"tool\",\n      \"scenes\": [\n"
                      "        \"general\"\n      ],\n      \"enabled\": true,\n      \"created_at\": \"" +
                      h.created_at + "\",\n      \"updated_at\": \"" + h.updated_at +
                      "\",\n      \"needs_sync\": true\n    },"),
            std::string::npos)
      << text;
}

TEST_F(ContentCommands, TheLimitOf200BindsAddOnly) {
  // These 199 records are put straight into the live settings, which writes no file. The next add
  // is therefore number 200, still accepted, and it is the first to save the list.
  state_->settings.with([](settings::Settings& s) {
    for (int i = 0; i < 199; ++i) s.user_hotwords.push_back(Hotword::create("w" + std::to_string(i), {}, {}));
  });
  EXPECT_EQ(call("add_hotword", {{"term", "two hundredth"}, {"category", "other"}})["term"], "two hundredth");
  // Taken after the last accepted add, so any write by the refused add or by the sync that changed
  // the content would show up as a difference.
  const auto saved = testing::read_file(file());
  EXPECT_EQ(call("add_hotword", {{"term", "one more"}, {"category", "other"}}),
            (json{{"error", "最多支持 200 个热词"}}));
  EXPECT_EQ(list().size(), 200u);
  EXPECT_EQ(testing::read_file(file()), saved);
  EXPECT_EQ(call("get_hotwords").size(), 200u);
  // Signed out, the sync answers at once and changes nothing.
  EXPECT_EQ(call("sync_hotwords"), (json{{"pushed", 0}, {"pulled", 0}}));
  EXPECT_EQ(testing::read_file(file()), saved);
}

TEST_F(ContentCommands, UpdateKeepsIdentityAndMarksForSync) {
  auto added = call("add_hotword", {{"term", "MarLune"}, {"category", "tool"}});
  const std::string id = added["id"];
  // Makes the record look synced long ago. Without this, needs_sync would already be true from the
  // add, and a new updated_at might equal the old one if both fell in the same instant.
  state_->settings.with([](settings::Settings& s) {
    s.user_hotwords[0].needs_sync = false;
    s.user_hotwords[0].updated_at = "2020-01-01T00:00:00+00:00";
  });
  // The edit mixes fields the command takes over (term, category, scenes, enabled) with ones it
  // must not take from the caller (created_at, needs_sync).
  json edited = added;
  edited["term"] = "  marlune ";
  edited["category"] = "company_product";
  edited["scenes"] = json::array();
  edited["enabled"] = false;
  edited["created_at"] = "1999-01-01T00:00:00+00:00";
  edited["needs_sync"] = false;
  EXPECT_EQ(call("update_hotword", {{"hotword", edited}}), json(nullptr));
  auto h = list().front();
  EXPECT_EQ(h.id, id);
  EXPECT_EQ(h.term, "  marlune ");  // as given: no trimming
  EXPECT_EQ(h.category, hotword::HotwordCategory::CompanyProduct);
  // Unlike an add, an update stores an empty scene list as it is and does not fill in "general".
  EXPECT_TRUE(h.scenes.empty());
  EXPECT_FALSE(h.enabled);
  // The 1999 value sent by the caller is ignored and the stored creation time stays.
  EXPECT_EQ(h.created_at, added["created_at"]);
  EXPECT_NE(h.updated_at, "2020-01-01T00:00:00+00:00");
  EXPECT_TRUE(h.needs_sync);
  // Loading from disk shows that the update was saved and that the record survives the round trip
  // unchanged.
  EXPECT_EQ(settings::Settings::load()->user_hotwords, list());

  json unknown = edited;
  unknown["id"] = "nope";
  EXPECT_EQ(call("update_hotword", {{"hotword", unknown}}), (json{{"error", "热词不存在: nope"}}));
  // A record without created_at is refused while the argument is read, although the update would
  // ignore its value. rfind with position 0 is a prefix test, so what follows the field name is
  // left open.
  json no_created = edited;
  no_created.erase("created_at");
  EXPECT_EQ(call("update_hotword", {{"hotword", no_created}})["error"].get<std::string>().rfind(
                "invalid args `hotword` for command `update_hotword`: missing field `created_at`", 0),
            0u);
  // h was copied before the two refused calls, so equality shows that neither touched the record.
  EXPECT_EQ(list().front(), h);
}

TEST_F(ContentCommands, DeleteRemovesEveryRecordWithTheId) {
  state_->settings.with([](settings::Settings& s) {
    for (const char* t : {"a", "b", "c"}) s.user_hotwords.push_back(Hotword::create(t, {}, {}));
    // The third record takes the first one's id, so deleting that id must remove both "a" and "c"
    // and leave only "b".
    s.user_hotwords[2].id = s.user_hotwords[0].id;
  });
  const auto id = list()[0].id;
  // An unknown id is an error here, unlike delete_history_entry, which answers false.
  EXPECT_EQ(call("delete_hotword", {{"id", "unknown"}}), (json{{"error", "热词不存在: unknown"}}));
  EXPECT_FALSE(std::filesystem::exists(file()));  // nothing saved
  testing::LogCapture logs;
  EXPECT_EQ(call("delete_hotword", {{"id", id}}), json(nullptr));
  ASSERT_EQ(list().size(), 1u);
  EXPECT_EQ(list()[0].term, "b");
  EXPECT_EQ(settings::Settings::load()->user_hotwords, list());
  EXPECT_TRUE(logs.contains("INFO marlune_lib] [Hotword] 删除: " + id));
}

}  // namespace
}  // namespace marlune
