/*
 * Tests the prompt templates and the file that holds the user's replacements. Reading lays the
 * stored prompts over five built-ins, and updating or resetting one id rewrites the whole file. A
 * file that cannot be parsed counts as no replacements when read, and is set aside under a ".bad"
 * name at the next write. The fixture gives each test its own folders, so each starts without a
 * file.
 */
#include "styles/styles.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dirs.h"

namespace marlune::styles {
namespace {

using context::AppCategory;
using testing::read_file;
using testing::write_file;

class Templates : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dirs_.app_config() / "templates.json"; }
  // An unknown id is recorded as a failure and answered with an empty template, so the test
  // carries on to its other checks.
  PolishTemplate by_id(const std::string& id) {
    for (auto& t : get_templates())
      if (t.id == id) return t;
    ADD_FAILURE() << "no template " << id;
    return {};
  }
  testing::TempDirs dirs_;
};

TEST_F(Templates, WithoutAFileTheBuiltInsInOrder) {
  auto list = get_templates();
  EXPECT_EQ(list, all_default_templates());
  struct Case {
    std::string_view id, name;
    AppCategory category;
    // Counted in UTF-8 bytes, not characters. The email prompt's first line has ten characters of
    // three bytes each and two newlines, which makes 32.
    std::size_t prompt_bytes;
    std::string_view first_line;
  };
  const Case cases[] = {
      {"email", "邮件模式", AppCategory::Email, 364, "当前场景：邮件撰写。\n\n"},
      {"chat", "聊天模式", AppCategory::Chat, 368, "当前场景：即时通讯聊天。\n\n"},
      {"code", "代码模式", AppCategory::Code, 488, "当前场景：代码/技术讨论。\n\n"},
      {"document", "文档模式", AppCategory::Document, 308, "当前场景：文档编辑。\n\n"},
      {"general", "通用模式", AppCategory::General, 314, "当前场景：通用场景。\n\n"},
  };
  // Must stop the test on a mismatch, because the loop uses the list's index on the table.
  ASSERT_EQ(list.size(), std::size(cases));
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.id);
    EXPECT_EQ(list[i].id, c.id);
    EXPECT_EQ(list[i].name, c.name);
    EXPECT_FALSE(list[i].is_customized);
    EXPECT_EQ(list[i].prompt, default_prompt_for(c.category));
    EXPECT_EQ(list[i].prompt.size(), c.prompt_bytes);
    EXPECT_TRUE(list[i].prompt.starts_with(c.first_line));
    EXPECT_EQ(get_prompt_for_category(c.category), list[i].prompt);
  }
  const auto email = to_json(list[0]);
  std::vector<std::string> keys;
  for (const auto& [key, value] : email.items()) keys.push_back(key);
  // The order matters as well as the names: a plain nlohmann::json would sort its keys and put
  // "description" first.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "prompt", "is_customized"}));
  EXPECT_EQ(email["description"], "Outlook、Thunderbird、Gmail 等邮件客户端");
  // Reading creates the folder but writes no file.
  EXPECT_TRUE(std::filesystem::is_directory(dirs_.app_config()));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

// Follows one file through four writes: "chat" added, "mail" added, "chat" removed, "mail"
// removed. The text is compared whole after each, so indentation, escaping and the missing final
// newline are fixed too.
TEST_F(Templates, UpdateAndResetRewriteTheWholeFile) {
  ASSERT_TRUE(update_template("chat", "短一点\n\"别客套\"").has_value());
  EXPECT_EQ(read_file(file()), "{\n  \"prompts\": {\n    \"chat\": \"短一点\\n\\\"别客套\\\"\"\n  }\n}");
  auto chat = by_id("chat");
  EXPECT_EQ(chat.prompt, "短一点\n\"别客套\"");
  EXPECT_TRUE(chat.is_customized);
  EXPECT_EQ(get_prompt_for_category(AppCategory::Chat), chat.prompt);
  EXPECT_FALSE(by_id("code").is_customized);

  // An id no template has is kept and carried over, but never listed.
  ASSERT_TRUE(update_template("mail", "").has_value());
  EXPECT_EQ(read_file(file()),
            "{\n  \"prompts\": {\n    \"chat\": \"短一点\\n\\\"别客套\\\"\",\n    \"mail\": \"\"\n  }\n}");
  EXPECT_EQ(get_templates().size(), 5u);

  auto reset = reset_template("chat");
  ASSERT_TRUE(reset.has_value()) << reset.error();
  // Index 1 is "chat" in the built-in order.
  EXPECT_EQ(*reset, all_default_templates()[1]);
  EXPECT_EQ(read_file(file()), "{\n  \"prompts\": {\n    \"mail\": \"\"\n  }\n}");
  // "mail" is still stored at this point, yet it changes nothing in the list.
  EXPECT_EQ(get_templates(), all_default_templates());

  // The file is rewritten before the id is looked up.
  auto unknown = reset_template("mail");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "Unknown template id: mail");
  EXPECT_EQ(read_file(file()), "{\n  \"prompts\": {}\n}");

  // An empty replacement is still a replacement.
  ASSERT_TRUE(update_template("general", "").has_value());
  EXPECT_EQ(by_id("general").prompt, "");
  EXPECT_TRUE(by_id("general").is_customized);
}

TEST_F(Templates, AnUnreadableFileIsKeptAsBadBeforeTheNextWrite) {
  struct Case {
    std::string_view name, content, reason;
  };
  // Columns count from 1 and point at the byte where parsing stopped: in the fourth row the 3 is
  // the 38th byte. That row also shows that one bad value rejects the whole file, since the valid
  // "mine" is not used either.
  const Case cases[] = {
      {"a number", "3", "invalid type: integer `3`, expected struct StoredCustomizations at line 1 column 1"},
      {"a string", "\"x\"", "invalid type: string, expected struct StoredCustomizations at line 1 column 3"},
      {"no prompts", "{}", "missing field `prompts` at line 1 column 2"},
      {"one bad value", R"({"prompts": {"chat": "mine", "code": 3}})", "invalid type: integer `3`, expected a string at line 1 column 38"},
      {"broken JSON", R"({"prompts": {"chat": "mine")", "EOF while parsing an object at line 1 column 27"},
      {"not UTF-8", "{\"prompts\": {\"chat\": \"\xff\"}}", "ill-formed UTF-8 byte at line 1 column 23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file(), c.content);
    // The rows share one folder, so the copy left by the row before has to go first.
    std::filesystem::remove(file().string() + ".bad");
    EXPECT_EQ(get_templates(), all_default_templates());
    EXPECT_EQ(get_prompt_for_category(AppCategory::Chat), default_prompt_for(AppCategory::Chat));
    EXPECT_FALSE(std::filesystem::exists(file().string() + ".bad"));  // reading alone keeps the file

    // Made anew for each row, so a message from an earlier row cannot satisfy the checks below.
    testing::LogCapture logs;
    ASSERT_TRUE(update_template("email", "新的").has_value());
    EXPECT_EQ(read_file(file()), "{\n  \"prompts\": {\n    \"email\": \"新的\"\n  }\n}");
    // The copy holds the old bytes unchanged, including those that are not valid UTF-8.
    EXPECT_EQ(read_file(file().string() + ".bad"), c.content);
    EXPECT_TRUE(logs.contains("WARN marlune_lib::styles] Templates file could not be read ("));
    EXPECT_TRUE(logs.contains(std::string(c.reason) + "); kept as " + file().string() + ".bad"))
        << (logs.lines().empty() ? "" : logs.lines().back());
    // The user's own prompt text must not reach the log along with the reason.
    EXPECT_FALSE(logs.contains("\"mine\""));
  }
}

TEST_F(Templates, WriteFailuresAnswerTheSystemText) {
  // A plain file in the folder's place makes the write fail whatever the user's rights, even for
  // root, which ignores permission bits.
  write_file(dirs_.app_config(), "a file where the folder should be");
  EXPECT_EQ(get_templates(), all_default_templates());
  auto update = update_template("chat", "x");
  ASSERT_FALSE(update.has_value());
  EXPECT_EQ(update.error(), "Not a directory");
  auto reset = reset_template("chat");
  ASSERT_FALSE(reset.has_value());
  EXPECT_EQ(reset.error(), "Not a directory");
}

// Each update reads the file, changes one id and writes everything back. Two that overlapped would
// lose one of the changes, so a missing id, or a value below the last round's "4", shows that
// updates were not serialised.
TEST_F(Templates, ConcurrentUpdatesAllLand) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i] {
      for (int round = 0; round < 5; ++round) (void)update_template("id" + std::to_string(i), std::to_string(round));
    });
  }
  for (auto& t : threads) t.join();
  auto stored = read_customizations_at(file());
  ASSERT_TRUE(stored.has_value()) << stored.error();
  ASSERT_EQ(stored->prompts.size(), static_cast<std::size_t>(kThreads));
  for (const auto& [id, prompt] : stored->prompts) EXPECT_EQ(prompt, "4") << id;
}

}  // namespace
}  // namespace marlune::styles
