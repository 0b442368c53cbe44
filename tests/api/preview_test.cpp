#include <gtest/gtest.h>

#include "api/llm.h"

namespace marlune::api::llm {
namespace {

constexpr std::string_view kTail =
    "\n\n───── 输入框上下文（自动采集） ─────\n{根据当前焦点应用自动获取的光标前后文本、浏览器域名等}"
    "\n\n───── 示例（按场景自动选择） ─────\n{根据场景自动选择的 few-shot 示例}";

TEST(PreviewPrompt, MapsCategoryNamesExactly) {
  struct Case {
    std::string_view name, id;
  };
  const Case cases[] = {{"email", "email"},       {"chat", "chat"},       {"code", "code"},
                        {"terminal", "code"},     {"code_editor", "code"}, {"document", "document"},
                        {"general", "general"},   {"Email", "general"},   {"", "general"},
                        {"browser", "general"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(template_id_for(c.name), c.id);
    EXPECT_EQ(preview_prompt(c.name), preview_prompt(c.id));
  }
}

TEST(PreviewPrompt, PutsTheSceneTextBetweenTheFixedSections) {
  std::string asked;
  auto preview = preview_prompt("terminal", [&](std::string_view id) {
    asked = std::string(id);
    return std::string("我的代码规则");
  });
  EXPECT_EQ(asked, "code");
  EXPECT_TRUE(preview.starts_with("───── 角色定义（固定） ─────\n你是语音转文字的润色编辑器。"));
  EXPECT_NE(preview.find("\n\n───── 硬约束（固定） ─────\n## 硬约束\n- "), std::string::npos);
  EXPECT_NE(preview.find("\n\n───── 处理规则（固定） ─────\n## 处理规则\n1. "), std::string::npos);
  std::string scene = "\n\n───── 场景规则（你正在编辑的部分） ─────\n当前应用: {自动检测}\n我的代码规则";
  EXPECT_TRUE(preview.ends_with(scene + std::string(kTail)));
  EXPECT_EQ(kTail.size(), 264u);

  auto builtin = preview_prompt("document");
  EXPECT_TRUE(builtin.ends_with(std::string(builtin_scene_prompt("document")) + std::string(kTail)));
  EXPECT_TRUE(builtin_scene_prompt("document").starts_with("当前场景：文档编辑。"));
  EXPECT_EQ(builtin_scene_prompt("nope"), builtin_scene_prompt("general"));

  auto reply = preview_full_prompt("chat", {});
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, nlohmann::json(preview_prompt("chat")));
}

}  // namespace
}  // namespace marlune::api::llm
