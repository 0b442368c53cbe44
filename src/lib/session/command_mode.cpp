// Command mode: the spoken instruction applied to the selection.

#include "common/log.h"
#include "lib/app_state.h"
#include "lib/session/session.h"

namespace marlune {

void DictationSession::command_branch(const session::PipelineResult&) {
  // The command request is not part of this build yet: say so instead of pasting the instruction.
  log::app().warn("Command mode is not available in this build; the spoken command was not applied");
  emit("recording-error", std::string("Command mode is not available in this build"));
  hide_island_later(std::chrono::milliseconds(3000));
  deps_.state->is_command_mode.exchange(false);
}

}  // namespace marlune
