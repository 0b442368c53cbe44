/*
 * Answers the pages about trigger suppression, the application context, the microphone level and
 * the input devices. Each body passes one piece of shared state, or one call into the audio
 * module, on as its reply.
 */
#include "lib/commands/capture_commands.h"

#include "audio/devices.h"
#include "audio/visualizer.h"
#include "context/context.h"
#include "hotkey/dispatcher.h"
#include "lib/app_state.h"

namespace marlune::commands {

CommandResult set_hotkey_suppressed(const CommandContext& c, const CommandArgs& a) {
  auto suppressed = a.required<bool>("suppressed", json::read_bool);
  if (!suppressed) return unexpected(suppressed.error());
  return hotkey::set_hotkey_suppressed(c.state->hotkey_suppressed, *suppressed);
}

// Replies from the context stored last; no new look at the desktop is started here.
CommandResult get_app_context(const CommandContext& c, const CommandArgs&) {
  return context::get_app_context_reply(c.state->last_context.get());
}

CommandResult get_audio_rms(const CommandContext&, const CommandArgs&) {
  // The capture keeps this level current, so the main thread never waits on it.
  return nlohmann::ordered_json(audio::json_f32(audio::current_level()));
}

CommandResult list_audio_devices(const CommandContext&, const CommandArgs&) { return audio::list_audio_devices(); }

}  // namespace marlune::commands
