#pragma once

// Bodies of the commands of the usage events the pages report. Each runs on the thread the
// dispatcher gives it.

#include "lib/commands/commands.h"

namespace marlune::commands {

CommandResult track_analytics_event(const CommandContext& c, const CommandArgs& a);

}  // namespace marlune::commands
