#pragma once

// The polish style templates: one scene prompt per application category, built in, with the
// user's replacements stored in "templates.json" beside the settings.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "context/context.h"

namespace marlune::styles {

struct PolishTemplate {
  std::string id;  // the category's lower-case id
  std::string name;
  std::string description;
  std::string prompt;
  bool is_customized = false;
  bool operator==(const PolishTemplate&) const = default;
};

// {"id", "name", "description", "prompt", "is_customized"} in this order.
nlohmann::ordered_json to_json(const PolishTemplate& t);
nlohmann::ordered_json to_json(const std::vector<PolishTemplate>& list);

// The content of "templates.json": replacement prompts by template id (any id is kept).
struct StoredCustomizations {
  std::map<std::string, std::string> prompts;
  bool operator==(const StoredCustomizations&) const = default;
};

// "templates.json" in the program's configuration folder, which it creates when missing.
// Any thread; blocks on the disk.
Result<std::filesystem::path, std::string> storage_path();

// The built-in scene prompt of a category. Pure.
std::string_view default_prompt_for(context::AppCategory category);

// The five built-in templates: email, chat, code, document, general. Pure.
std::vector<PolishTemplate> all_default_templates();

// The stored replacements; a missing file has none. Fails with the reason a present file could
// not be read (never quoting its content). Any thread; blocks on the disk.
Result<StoredCustomizations, std::string> read_customizations_at(const std::filesystem::path& path);

// The same, with every failure read as no replacements.
StoredCustomizations load_customizations_at(const std::filesystem::path& path);

// Writes the file whole or not at all; fails with the system's or the JSON writer's text.
Result<void, std::string> save_customizations_at(const std::filesystem::path& path,
                                                 const StoredCustomizations& stored);

// `list` with each stored prompt put in and marked customised. Pure.
std::vector<PolishTemplate> apply_customizations(std::vector<PolishTemplate> list, const StoredCustomizations& stored);

// The stored replacement of the category's template, else its built-in prompt. Never fails.
std::string get_prompt_for_category(context::AppCategory category);

// Command bodies. Any thread; each blocks on the disk. Updates and resets are serialised, so two
// concurrent changes never lose one another.
std::vector<PolishTemplate> get_templates();
Result<void, std::string> update_template(const std::string& id, const std::string& prompt);
Result<PolishTemplate, std::string> reset_template(const std::string& id);

}  // namespace marlune::styles
