/*
 * Checks how the prompt preview is put together: fixed sections first, then the scene text for a
 * category, then a fixed tail. One helper builds the expected scene section and tail, and the
 * tests compare the end of the preview with it. The scene text comes from a stored template or,
 * without one, from the category's default.
 */
#include <gtest/gtest.h>

#include "api/llm.h"
#include "styles/styles.h"
#include "support/temp_dirs.h"

namespace marlune::api::llm {
namespace {

using context::AppCategory;

constexpr std::string_view kTail =
    "\n\n───── 输入框上下文（自动采集） ─────\n{根据当前焦点应用自动获取的光标前后文本、浏览器域名等}"
    "\n\n───── 示例（按场景自动选择） ─────\n{根据场景自动选择的 few-shot 示例}";

// Returns the end of a preview from the scene heading on, so ends_with also proves that nothing
// follows the tail.
std::string scene_section(std::string_view scene) {
  return "\n\n───── 场景规则（你正在编辑的部分） ─────\n当前应用: {自动检测}\n" + std::string(scene) +
         std::string(kTail);
}

TEST(PreviewPrompt, MapsCategoryNamesExactly) {
  testing::TempDirs dirs;
  struct Case {
    std::string_view name;
    AppCategory category;
  };
  // Matching is exact and case-sensitive: terminal and code_editor fall under Code, while Email,
  // browser and the empty name end up in General.
  const Case cases[] = {{"email", AppCategory::Email},       {"chat", AppCategory::Chat},
                        {"code", AppCategory::Code},         {"terminal", AppCategory::Code},
                        {"code_editor", AppCategory::Code},  {"document", AppCategory::Document},
                        {"general", AppCategory::General},   {"Email", AppCategory::General},
                        {"", AppCategory::General},          {"browser", AppCategory::General}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(category_for(c.name), c.category);
    EXPECT_TRUE(preview_prompt(c.name).ends_with(scene_section(styles::default_prompt_for(c.category))));
  }
}

TEST(PreviewPrompt, PutsTheSceneTextBetweenTheFixedSections) {
  auto preview = preview_with_scene("我的代码规则");
  EXPECT_TRUE(preview.starts_with("───── 角色定义（固定） ─────\n你是语音转文字的润色编辑器。"));
  EXPECT_NE(preview.find("\n\n───── 硬约束（固定） ─────\n## 硬约束\n- "), std::string::npos);
  EXPECT_NE(preview.find("\n\n───── 处理规则（固定） ─────\n## 处理规则\n1. "), std::string::npos);
  EXPECT_TRUE(preview.ends_with(scene_section("我的代码规则")));
  // Counts bytes, not characters; a changed length of the expected tail is noticed here.
  EXPECT_EQ(kTail.size(), 264u);
}

TEST(PreviewPrompt, ShowsTheStoredSceneOfItsCategoryOnly) {
  testing::TempDirs dirs;
  ASSERT_TRUE(styles::update_template("code", "我的代码规则").has_value());
  // terminal maps to Code, so it picks up the template saved under code, while chat keeps its
  // default.
  EXPECT_TRUE(preview_prompt("terminal").ends_with(scene_section("我的代码规则")));
  EXPECT_EQ(preview_prompt("terminal"), preview_with_scene("我的代码规则"));
  EXPECT_EQ(preview_prompt("chat"), preview_with_scene(styles::default_prompt_for(AppCategory::Chat)));
  ASSERT_TRUE(styles::update_template("general", "").has_value());
  // Code with a capital letter maps to General. Its stored text is empty, and that empty text is
  // used instead of the default.
  EXPECT_EQ(preview_prompt("Code"), preview_with_scene(""));
}

}  // namespace
}  // namespace marlune::api::llm
