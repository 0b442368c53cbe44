#pragma once

// The rewrite prompt as the dashboard previews it: the fixed sections, the user's scene section
// and placeholders for the parts filled in at run time. A local text only; never sent.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace marlune::api::llm {

// The style template id a page's category name stands for: "email", "chat", "code" (also
// "terminal" and "code_editor"), "document", else "general". Exact, case-sensitive. Pure.
std::string_view template_id_for(std::string_view category);

// The built-in scene prompt of a template id ("general" for an unknown one). Pure.
std::string_view builtin_scene_prompt(std::string_view template_id);

// The scene prompt of a template id, the user's customised one where there is one.
using ScenePromptLookup = std::function<std::string(std::string_view template_id)>;

// The whole preview for `category`, with the scene text from `scene_prompt`. Any thread; as long
// as the lookup takes.
std::string preview_prompt(std::string_view category, const ScenePromptLookup& scene_prompt);

// The same with the built-in scene prompts.
std::string preview_prompt(std::string_view category);

// Body of the `preview_full_prompt` command: the preview as a JSON string; never fails. Main
// thread (a synchronous command); as long as the lookup takes.
Result<nlohmann::json, std::string> preview_full_prompt(std::string_view category,
                                                       const ScenePromptLookup& scene_prompt);

}  // namespace marlune::api::llm
