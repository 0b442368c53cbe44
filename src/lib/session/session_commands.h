#pragma once

// Bodies of the dictation session's commands.

#include "lib/commands/commands.h"

namespace marlune::commands {

// Serial: waits for the microphone.
CommandResult start_recording(const CommandContext& c, const CommandArgs& a);
// Asynchronous: blocks its worker for the whole processing.
CommandResult stop_recording(const CommandContext& c, const CommandArgs& a);
// Serial: waits for a start in progress and the capture's discard.
CommandResult cancel_all(const CommandContext& c, const CommandArgs& a);
// Sync: reads one flag that nobody holds across a wait.
CommandResult get_recording_status(const CommandContext& c, const CommandArgs& a);
// Asynchronous: pastes.
CommandResult command_accept(const CommandContext& c, const CommandArgs& a);
CommandResult command_discard(const CommandContext& c, const CommandArgs& a);
CommandResult command_get_state(const CommandContext& c, const CommandArgs& a);

}  // namespace marlune::commands
