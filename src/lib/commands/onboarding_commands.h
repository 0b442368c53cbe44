#pragma once

// Bodies of the commands of the first-run guide: whether it was completed, and the state it sets
// while it runs. Each runs on the thread the dispatcher gives it.

#include "lib/commands/commands.h"

namespace marlune::commands {

CommandResult get_onboarding_completed(const CommandContext& c, const CommandArgs& a);
CommandResult set_onboarding_completed(const CommandContext& c, const CommandArgs& a);
CommandResult set_onboarding_active(const CommandContext& c, const CommandArgs& a);
CommandResult set_onboarding_command_instruction(const CommandContext& c, const CommandArgs& a);

}  // namespace marlune::commands
