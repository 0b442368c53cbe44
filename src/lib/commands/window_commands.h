#pragma once

// Bodies of the commands of the windows: the island's layout and place, and the dashboard. Each
// runs on the thread the dispatcher gives it.

#include "lib/commands/commands.h"

namespace marlune::commands {

CommandResult get_island_layout(const CommandContext& c, const CommandArgs& a);
CommandResult save_island_layout(const CommandContext& c, const CommandArgs& a);
CommandResult reset_island_layout(const CommandContext& c, const CommandArgs& a);
CommandResult capture_island_layout_from_window(const CommandContext& c, const CommandArgs& a);
CommandResult show_dashboard(const CommandContext& c, const CommandArgs& a);
CommandResult hide_dashboard(const CommandContext& c, const CommandArgs& a);

}  // namespace marlune::commands
