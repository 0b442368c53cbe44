#pragma once

// Bodies of the style template commands. Synchronous: main thread; each blocks on the disk.

#include "lib/commands/commands.h"

namespace marlune::commands {

CommandResult get_templates(const CommandContext& c, const CommandArgs& a);
CommandResult update_template(const CommandContext& c, const CommandArgs& a);
CommandResult reset_template(const CommandContext& c, const CommandArgs& a);
CommandResult preview_full_prompt(const CommandContext& c, const CommandArgs& a);

}  // namespace marlune::commands
