#pragma once

// Bodies of the history and statistics commands. Synchronous: main thread; each blocks on the
// history database (up to its 5 s busy time-out).

#include "lib/commands/commands.h"

namespace marlune::commands {

CommandResult get_history(const CommandContext& c, const CommandArgs& a);
CommandResult delete_history_entry(const CommandContext& c, const CommandArgs& a);
CommandResult clear_history(const CommandContext& c, const CommandArgs& a);
CommandResult get_stats_summary(const CommandContext& c, const CommandArgs& a);

}  // namespace marlune::commands
