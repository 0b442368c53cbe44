/*
 * Looks up the command a page names, runs its body in the way its mode asks and hands the result
 * to the reply callback. Arguments are converted once to strict JSON values, which the typed
 * readers then search by key.
 */
#include "lib/commands/commands.h"

#include "common/log.h"

namespace marlune {

CommandArgs::CommandArgs(std::string_view command, const nlohmann::json& args)
    : command_(command), args_(json::from_nlohmann(args)) {}

// Arguments that are not an object count as having no keys, so a required one is reported as
// missing.
const json::Value* CommandArgs::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  return args_.find(key);
}

std::string CommandArgs::invalid(std::string_view key, const std::string& reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

nlohmann::json CommandArgs::raw(std::string_view key) const {
  const json::Value* v = find(key);
  return v ? json::to_nlohmann(*v) : nlohmann::json(nullptr);
}

CommandDispatcher::CommandDispatcher(CommandContext context, std::vector<CommandSpec> table, std::size_t workers)
    : context_(std::move(context)), table_(std::move(table)), pool_(workers) {}

void CommandDispatcher::shut_down() {
  serial_.stop();
  pool_.stop();
}

void CommandDispatcher::invoke(std::string_view, const std::string& command, const nlohmann::json& args,
                               std::function<void(CommandResult)> reply) {
  const CommandSpec* entry = nullptr;
  for (const auto& s : table_) {
    if (s.name == command) {
      entry = &s;
      break;
    }
  }
  if (entry == nullptr) {
    reply(unexpected(fmt::format("Command {} not found", command)));
    return;
  }
  // Captures copies, because a queued command runs after invoke() has returned and its references
  // may be gone. Exceptions end here: the page gets a general text, the log the details.
  auto run = [body = entry->body, context = context_, name = std::string(entry->name), args]() -> CommandResult {
    try {
      return body(context, CommandArgs(name, args));
    } catch (const std::exception& e) {
      log::app().error("command {} failed: {}", name, e.what());
      return unexpected(fmt::format("command {} failed", name));
    }
  };
  if (entry->mode == CommandMode::Sync) {
    reply(run());
  } else {
    (entry->mode == CommandMode::Serial ? serial_ : pool_).submit([run, reply = std::move(reply)] { reply(run()); });
  }
}

}  // namespace marlune
