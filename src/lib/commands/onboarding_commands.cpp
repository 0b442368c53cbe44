/*
 * Keeps the guide's lasting result in the settings and its running state in the application state.
 * Completion is tracked per signed-in user and saved to disk, while the active flag and the
 * command instruction live in memory only. Ending the guide resets the command-mode values, so
 * that normal dictation does not start with leftovers.
 */
#include "lib/commands/onboarding_commands.h"

#include "common/log.h"
#include "lib/app_state.h"

namespace marlune::commands {

CommandResult get_onboarding_completed(const CommandContext& c, const CommandArgs&) {
  auto live = c.state->settings.lock();
  auto user = c.state->auth->current_user();
  if (user) {
    // For a signed-in user only their own entry counts: with no entry the answer is false, even if
    // the general flag below is true.
    auto it = live->onboarding_completed_users.find(user->id);
    return it != live->onboarding_completed_users.end() && it->second;
  }
  return live->onboarding_completed.value_or(false);
}

CommandResult set_onboarding_completed(const CommandContext& c, const CommandArgs& a) {
  auto completed = a.required<bool>("completed", json::read_bool);
  if (!completed) return unexpected(completed.error());
  auto live = c.state->settings.lock();
  if (auto user = c.state->auth->current_user()) live->onboarding_completed_users[user->id] = *completed;
  if (auto saved = live->save(); !saved) return unexpected(saved.error().message());
  return nlohmann::ordered_json(nullptr);
}

CommandResult set_onboarding_active(const CommandContext& c, const CommandArgs& a) {
  auto active = a.required<bool>("active", json::read_bool);
  if (!active) return unexpected(active.error());
  auto& s = *c.state;
  log::app().info("[onboarding] set_onboarding_active = {}, current is_command_mode = {}", *active,
                  s.is_command_mode.load());
  s.onboarding_active.store(*active);
  // Only ending the guide cleans up; starting it leaves the other values alone.
  if (!*active) {
    // exchange clears the flag and returns its old value in one step, so the log line below
    // reports exactly what was replaced.
    const bool was = s.is_command_mode.exchange(false);
    s.target_text.set(std::nullopt);
    s.target_source.set(std::string());
    s.onboarding_command_instruction.set(std::string());
    s.hotkey_suppressed.store(false);
    log::app().info("[onboarding] cleanup done: is_command_mode {} -> false, hotkey_suppressed -> false", was);
  }
  return nlohmann::ordered_json(nullptr);
}

CommandResult set_onboarding_command_instruction(const CommandContext& c, const CommandArgs& a) {
  auto instruction = a.required<std::string>("instruction", json::read_string);
  if (!instruction) return unexpected(instruction.error());
  // Its length only, as the dictation logs it: the text is the user's.
  log::app().info("[onboarding] set_onboarding_command_instruction = {} chars", instruction->size());
  // Stays until it is replaced or the guide is ended, which empties it.
  c.state->onboarding_command_instruction.set(*instruction);
  return nlohmann::ordered_json(nullptr);
}

}  // namespace marlune::commands
