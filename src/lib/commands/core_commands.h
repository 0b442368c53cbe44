/*
 * Declares handlers that share one signature: the context gives access to the application state
 * and the shell, the arguments hold the named values of the call, and the result is either a JSON
 * value or an error. A handler that needs neither parameter still takes both, so they can all be
 * called the same way.
 */
#pragma once

// Bodies of the application core's commands. Each runs on the thread the dispatcher gives it.

#include "lib/commands/commands.h"

namespace marlune::commands {

CommandResult get_settings(const CommandContext& c, const CommandArgs& a);
CommandResult save_settings(const CommandContext& c, const CommandArgs& a);
CommandResult get_island_layout(const CommandContext& c, const CommandArgs& a);
CommandResult save_island_layout(const CommandContext& c, const CommandArgs& a);
CommandResult reset_island_layout(const CommandContext& c, const CommandArgs& a);
// Takes the layout from the window itself, so unlike save_island_layout it reads nothing from the
// arguments.
CommandResult capture_island_layout_from_window(const CommandContext& c, const CommandArgs& a);
CommandResult show_dashboard(const CommandContext& c, const CommandArgs& a);
CommandResult hide_dashboard(const CommandContext& c, const CommandArgs& a);
CommandResult get_onboarding_completed(const CommandContext& c, const CommandArgs& a);
CommandResult set_onboarding_completed(const CommandContext& c, const CommandArgs& a);
// Passing false does more than lower a flag: it also resets the command-mode state.
CommandResult set_onboarding_active(const CommandContext& c, const CommandArgs& a);
CommandResult set_onboarding_command_instruction(const CommandContext& c, const CommandArgs& a);
CommandResult track_analytics_event(const CommandContext& c, const CommandArgs& a);
CommandResult check_permissions(const CommandContext& c, const CommandArgs& a);
CommandResult open_accessibility_settings(const CommandContext& c, const CommandArgs& a);
// Replies with the current accessibility state as a boolean, without prompting.
CommandResult request_accessibility_permission(const CommandContext& c, const CommandArgs& a);
CommandResult get_log_path(const CommandContext& c, const CommandArgs& a);
CommandResult open_log_dir(const CommandContext& c, const CommandArgs& a);

// "file://" URI of a local path, its bytes percent-encoded.
std::string file_uri(const std::filesystem::path& path);

}  // namespace marlune::commands
