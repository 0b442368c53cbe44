/*
 * Passes template requests on to the styles module and its answers back as JSON. No handler uses
 * the context, since the styles functions are called without the application state.
 */
#include "lib/commands/template_commands.h"

#include "api/llm.h"
#include "styles/styles.h"

namespace marlune::commands {

CommandResult get_templates(const CommandContext&, const CommandArgs&) {
  return styles::to_json(styles::get_templates());
}

// The id is read before the prompt, so when both are missing the error is about the id. Nothing is
// written until both are present.
CommandResult update_template(const CommandContext&, const CommandArgs& a) {
  auto id = a.required<std::string>("id", json::read_string);
  if (!id) return unexpected(id.error());
  auto prompt = a.required<std::string>("prompt", json::read_string);
  if (!prompt) return unexpected(prompt.error());
  if (auto r = styles::update_template(*id, *prompt); !r) return unexpected(r.error());
  return nlohmann::ordered_json(nullptr);
}

CommandResult reset_template(const CommandContext&, const CommandArgs& a) {
  auto id = a.required<std::string>("id", json::read_string);
  if (!id) return unexpected(id.error());
  auto t = styles::reset_template(*id);
  if (!t) return unexpected(t.error());
  // Replies with the template after the reset, so the page need not fetch it again.
  return styles::to_json(*t);
}

CommandResult preview_full_prompt(const CommandContext&, const CommandArgs& a) {
  auto category = a.required<std::string>("category", json::read_string);
  if (!category) return unexpected(category.error());
  return nlohmann::ordered_json(api::llm::preview_prompt(*category));
}

}  // namespace marlune::commands
