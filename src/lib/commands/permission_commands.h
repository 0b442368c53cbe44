#pragma once

// Bodies of the commands of the desktop permissions the trigger keys and the typing need. Each runs
// on the thread the dispatcher gives it.

#include "lib/commands/commands.h"

namespace marlune::commands {

CommandResult check_permissions(const CommandContext& c, const CommandArgs& a);
CommandResult open_accessibility_settings(const CommandContext& c, const CommandArgs& a);
CommandResult request_accessibility_permission(const CommandContext& c, const CommandArgs& a);

}  // namespace marlune::commands
