/*
 * Combines built-in scene prompts with the user's replacements from a JSON file. Lookups take the
 * defaults and lay the stored prompts over them by template id, treating an unreadable file as
 * having none. Changes are stricter: they read, modify and rewrite the file under one mutex, and
 * move an unreadable file aside before starting afresh. Lookups skip the mutex and rely on the
 * file being replaced whole, so they see either the old content or the new.
 */
#include "styles/styles.h"

#include <array>
#include <mutex>
#include <system_error>

#include "common/file_read.h"
#include "common/file_write.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/strict_json.h"

namespace marlune::styles {
namespace {

using context::AppCategory;

spdlog::logger& styles_log() { return log::get("marlune_lib::styles"); }

// The views point at string literals, which live as long as the program.
struct Builtin {
  AppCategory category;
  std::string_view name;
  std::string_view description;
  std::string_view prompt;
};

// The order here is the order in which templates are listed. General must stay last, because
// default_prompt_for falls back to the last entry. The size is fixed: with fewer entries than 5,
// the rest would be empty templates, not a compile error.
constexpr std::array<Builtin, 5> kBuiltins{{
    {AppCategory::Email, "邮件模式", "Outlook、Thunderbird、Gmail 等邮件客户端",
     R"(当前场景：邮件撰写。

场景规则（当与通用规则冲突时，以场景规则为准）：
- 使用书面语，语气礼貌、专业
- 保持段落结构清晰，适当分段
- 保留用户提到的收件人、主题等关键信息
- 不添加"此致敬礼"等结尾格式，除非用户明确说出
- 将口语化的请求转为得体的邮件用语)"},
    {AppCategory::Chat, "聊天模式", "微信、Slack、Discord、Telegram 等即时通讯",
     R"(当前场景：即时通讯聊天。

场景规则（当与通用规则冲突时，以场景规则为准）：
- 保持简短、自然的聊天语气，不要过度正式化
- 保留用户的情感色彩和语气词（如"哈哈"、"嗯嗯"、"好的好的"）
- 只做纠错和去冗余，不改变说话风格
- 长内容可拆分为短句，但输出为一段文本)"},
    {AppCategory::Code, "代码模式", "VS Code、Cursor、JetBrains IDE、终端等代码/技术场景",
     R"(当前场景：代码/技术讨论。

场景规则（当与通用规则冲突时，以场景规则为准）：
- 使用准确的技术术语，不替换专业词汇
- 保留所有标识符（变量名、函数名、类名、模块名等）原样不动
- 技术名词用英文原名（如 React、async/await、API、Docker），不翻译为中文
- 所有路径、参数、标志位、命令名等技术细节原样不动
- 描述代码逻辑或操作步骤时输出简洁的技术文本)"},
    {AppCategory::Document, "文档模式", "Word、Notion、Obsidian、Google Docs 等文档编辑器",
     R"(当前场景：文档编辑。

场景规则（当与通用规则冲突时，以场景规则为准）：
- 输出正式的书面语文本，逻辑连贯
- 保持段落结构清晰，使用恰当的过渡词
- 出现步骤用有序列表，并列事项用无序列表
- 适当使用标点符号增强可读性)"},
    {AppCategory::General, "通用模式", "浏览器、未识别应用等通用场景",
     R"(当前场景：通用场景。

场景规则（当与通用规则冲突时，以场景规则为准）：
- 将口语内容整理为通顺的书面文本
- 使用清晰中性的表达，不过度正式也不过度口语
- 根据内容自动选择合适的语体风格
- 出现步骤或并列项时使用列表格式)"},
}};

// Updates and resets read, change and write the file under this lock.
std::mutex& file_mutex() {
  static std::mutex m;
  return m;
}

// Other top-level keys are ignored, but a second `prompts` is an error. Inside the map the later
// of two equal ids wins: "email" given as "A" and then "B" yields "B". One value that is not a
// string fails the whole file.
Result<StoredCustomizations, std::string> parse_customizations(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return unexpected(tree.error().text());
  if (!tree->is_object()) return unexpected(json::invalid_type(*tree, "struct StoredCustomizations").text());
  // Points into `tree`, which must outlive it; null means the key has not been seen, which also
  // serves to detect the duplicate.
  const json::Value* prompts = nullptr;
  for (const auto& m : tree->members) {
    if (m.key != "prompts") continue;
    if (prompts != nullptr) return unexpected(json::Error{"duplicate field `prompts`", m.key_end}.text());
    prompts = m.value.get();
  }
  if (prompts == nullptr) return unexpected(json::Error{"missing field `prompts`", tree->end}.text());
  if (!prompts->is_object()) return unexpected(json::invalid_type(*prompts, "a map").text());
  StoredCustomizations out;
  for (const auto& m : prompts->members) {
    auto text_value = json::read_string(*m.value);
    if (!text_value) return unexpected(text_value.error().text());
    out.prompts.insert_or_assign(m.key, std::move(*text_value));
  }
  return out;
}

// The stored replacements for a change; a file that cannot be read is kept aside first, so one
// bad value never silently discards the rest.
Result<StoredCustomizations, std::string> read_for_change(const std::filesystem::path& path) {
  auto stored = read_customizations_at(path);
  if (stored) return stored;
  auto bad = path;
  // += appends to the file name itself, giving "templates.json.bad"; /= would name a child of the
  // file.
  bad += ".bad";
  std::error_code ec;
  // An earlier ".bad" file is replaced, so just the latest unreadable one is kept.
  std::filesystem::rename(path, bad, ec);
  if (ec) {
    styles_log().warn("Templates file could not be read ({}); keeping it aside failed: {}", stored.error(),
                      ec.message());
    // Returning an error stops the caller from saving over the file that could not be set aside.
    return unexpected(ec.message());
  }
  styles_log().warn("Templates file could not be read ({}); kept as {}", stored.error(), bad.string());
  // The change goes ahead from an empty set, so the new file holds just that change.
  return StoredCustomizations{};
}

}  // namespace

// ordered_json writes keys in the order they are assigned, so these lines fix the output order.
nlohmann::ordered_json to_json(const PolishTemplate& t) {
  nlohmann::ordered_json j;
  j["id"] = t.id;
  j["name"] = t.name;
  j["description"] = t.description;
  j["prompt"] = t.prompt;
  j["is_customized"] = t.is_customized;
  return j;
}

nlohmann::ordered_json to_json(const std::vector<PolishTemplate>& list) {
  // Starts as an array so that an empty list gives [] and not null.
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& t : list) j.push_back(to_json(t));
  return j;
}

Result<std::filesystem::path, std::string> storage_path() {
  auto dir = paths::app_config_dir();
  if (!dir) return unexpected(std::string("Failed to get config dir"));
  std::error_code ec;
  // If the status cannot be read, the folder counts as missing; create_directories then runs and
  // its own error is the one reported.
  if (!std::filesystem::exists(std::filesystem::status(*dir, ec))) {
    std::filesystem::create_directories(*dir, ec);
    if (ec) return unexpected(ec.message());
  }
  return *dir / "templates.json";
}

std::string_view default_prompt_for(AppCategory category) {
  for (const auto& b : kBuiltins)
    if (b.category == category) return b.prompt;
  // Reached for a category that has no entry in the table.
  return kBuiltins.back().prompt;
}

std::vector<PolishTemplate> all_default_templates() {
  std::vector<PolishTemplate> out;
  for (const auto& b : kBuiltins) {
    // The id comes from category_id, the same function get_prompt_for_category uses for its
    // lookup, so both find the same stored key.
    out.push_back({std::string(context::category_id(b.category)), std::string(b.name), std::string(b.description),
                   std::string(b.prompt), false});
  }
  return out;
}

Result<StoredCustomizations, std::string> read_customizations_at(const std::filesystem::path& path) {
  std::error_code ec;
  // Just a definite "not found" means no replacements; another status, such as a refused lookup,
  // goes on to the read and surfaces as an error.
  if (std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found) return StoredCustomizations{};
  // A FIFO or device there is refused instead of blocking the command.
  auto text = read_regular_file(path);
  if (!text) return unexpected(text.error().message());
  // The strict reader refuses text that is not UTF-8.
  return parse_customizations(std::move(*text));
}

// Drops the reason without logging it. Fit for lookups only: saving a set obtained this way would
// wipe a file that merely failed to read.
StoredCustomizations load_customizations_at(const std::filesystem::path& path) {
  auto stored = read_customizations_at(path);
  return stored ? std::move(*stored) : StoredCustomizations{};
}

Result<void, std::string> save_customizations_at(const std::filesystem::path& path,
                                                 const StoredCustomizations& stored) {
  std::error_code ec;
  // A bare file name has no parent, and there is then no folder to create.
  if (path.has_parent_path() && !std::filesystem::exists(std::filesystem::status(path.parent_path(), ec))) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return unexpected(ec.message());
  }
  std::string text;
  // dump throws when a prompt is not valid UTF-8. The text is built completely before the write,
  // so such a failure leaves the file untouched.
  try {
    nlohmann::ordered_json prompts = nlohmann::ordered_json::object();
    // The map iterates in id order, so the same replacements give the same file text.
    for (const auto& [id, prompt] : stored.prompts) prompts[id] = prompt;
    nlohmann::ordered_json j;
    j["prompts"] = std::move(prompts);
    text = j.dump(2);
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
  if (auto w = write_file_atomic(path, text); !w) return unexpected(w.error().message());
  return {};
}

// Stored ids without a matching template are passed over. A match counts as customised even when
// its text equals the built-in prompt.
std::vector<PolishTemplate> apply_customizations(std::vector<PolishTemplate> list, const StoredCustomizations& stored) {
  for (auto& t : list) {
    auto it = stored.prompts.find(t.id);
    if (it == stored.prompts.end()) continue;
    t.prompt = it->second;
    t.is_customized = true;
  }
  return list;
}

std::string get_prompt_for_category(AppCategory category) {
  auto path = storage_path();
  // Without a configuration folder the built-in prompt still serves, so callers have no error to
  // handle.
  if (!path) return std::string(default_prompt_for(category));
  auto stored = load_customizations_at(*path);
  auto it = stored.prompts.find(std::string(context::category_id(category)));
  return it != stored.prompts.end() ? it->second : std::string(default_prompt_for(category));
}

std::vector<PolishTemplate> get_templates() {
  auto path = storage_path();
  if (!path) return all_default_templates();
  return apply_customizations(all_default_templates(), load_customizations_at(*path));
}

Result<void, std::string> update_template(const std::string& id, const std::string& prompt) {
  auto path = storage_path();
  if (!path) return unexpected(path.error());
  // Held from the read through the save. Otherwise two calls could both read an empty set, one
  // save "email" and the other "chat", and the second save would lose the first.
  std::lock_guard lock(file_mutex());
  auto stored = read_for_change(*path);
  if (!stored) return unexpected(stored.error());
  // The id is not checked against the built-in ones, so an unknown one is stored too.
  stored->prompts.insert_or_assign(id, prompt);
  return save_customizations_at(*path, *stored);
}

Result<PolishTemplate, std::string> reset_template(const std::string& id) {
  auto path = storage_path();
  if (!path) return unexpected(path.error());
  {
    std::lock_guard lock(file_mutex());
    auto stored = read_for_change(*path);
    if (!stored) return unexpected(stored.error());
    // Erasing an id that is not stored does nothing; the file is written again all the same.
    stored->prompts.erase(id);
    if (auto saved = save_customizations_at(*path, *stored); !saved) return unexpected(saved.error());
  }
  // The lookup comes after the save, so an unknown id returns an error although any stored entry
  // under it has already been removed.
  for (auto& t : all_default_templates())
    if (t.id == id) return std::move(t);
  return unexpected("Unknown template id: " + id);
}

}  // namespace marlune::styles
