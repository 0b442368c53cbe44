#pragma once

// Bodies of the hotword commands. The four editing ones are synchronous (main thread) and save
// the settings under their lock; `sync_hotwords` runs on a worker and blocks for the backend.

#include "lib/commands/commands.h"

namespace marlune::commands {

// The most records `add_hotword` lets the list hold.
inline constexpr std::size_t kHotwordLimit = 200;

CommandResult get_hotwords(const CommandContext& c, const CommandArgs& a);
CommandResult add_hotword(const CommandContext& c, const CommandArgs& a);
CommandResult update_hotword(const CommandContext& c, const CommandArgs& a);
CommandResult delete_hotword(const CommandContext& c, const CommandArgs& a);
CommandResult sync_hotwords(const CommandContext& c, const CommandArgs& a);

}  // namespace marlune::commands
