#pragma once

// Bodies of the commands of capture and desktop integration: the trigger keys, the foreground
// application and the microphone. Each runs on the thread the dispatcher gives it.

#include "lib/commands/commands.h"

namespace marlune::commands {

CommandResult set_hotkey_suppressed(const CommandContext& c, const CommandArgs& a);
CommandResult get_app_context(const CommandContext& c, const CommandArgs& a);
// Never waits: the capture keeps the level current.
CommandResult get_audio_rms(const CommandContext& c, const CommandArgs& a);
CommandResult list_audio_devices(const CommandContext& c, const CommandArgs& a);

}  // namespace marlune::commands
