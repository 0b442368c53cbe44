#pragma once

// The rewrite prompt as the dashboard previews it: the fixed sections, the user's scene section
// and placeholders for the parts filled in at run time. A local text only; never sent.

#include <string>
#include <string_view>

#include "context/context.h"

namespace marlune::api::llm {

// The category a page's category name stands for: "email", "chat", "code" (also "terminal" and
// "code_editor"), "document"; any other name General. Exact, case-sensitive. Pure.
context::AppCategory category_for(std::string_view name);

// The whole preview with `scene` as the scene section. Pure.
std::string preview_with_scene(std::string_view scene);

// The preview for a category name, with the category's current scene prompt (the user's
// replacement where one is stored). Never fails. Any thread; reads the templates file.
std::string preview_prompt(std::string_view category);

}  // namespace marlune::api::llm
