#pragma once

// Bodies of the commands of the settings record: reading it, and saving it with what a change sets
// off (keys, analytics, the island's place, the microphone). Each runs on the thread the dispatcher
// gives it.

#include "lib/commands/commands.h"

namespace marlune::commands {

CommandResult get_settings(const CommandContext& c, const CommandArgs& a);
CommandResult save_settings(const CommandContext& c, const CommandArgs& a);

}  // namespace marlune::commands
