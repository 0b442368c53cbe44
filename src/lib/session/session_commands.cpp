/*
 * Puts the dictation session behind the command interface: a body calls the session and turns its
 * result into JSON or an error text. The session pointer may be null. Commands that start, stop,
 * accept or read the command state then fail with one shared message, while cancel and discard
 * still succeed with null, as there is nothing to end.
 */
#include "lib/session/session_commands.h"

#include "lib/app_state.h"
#include "lib/session/session.h"

namespace marlune::commands {
namespace {

CommandResult no_session() { return unexpected(std::string("Dictation is not available")); }

}  // namespace

CommandResult start_recording(const CommandContext& c, const CommandArgs&) {
  if (!c.session) return no_session();
  if (auto r = c.session->start_recording(); !r) return unexpected(r.error());
  return nlohmann::ordered_json(nullptr);
}

CommandResult stop_recording(const CommandContext& c, const CommandArgs&) {
  if (!c.session) return no_session();
  auto r = c.session->do_stop_and_process();
  if (!r) return unexpected(r.error());
  return nlohmann::ordered_json(*r);
}

CommandResult cancel_all(const CommandContext& c, const CommandArgs&) {
  if (c.session) c.session->cancel_all();
  return nlohmann::ordered_json(nullptr);
}

CommandResult get_recording_status(const CommandContext& c, const CommandArgs&) {
  // Read from the state, so it answers without a session too. A stop clears the flag before it
  // processes, so false can also mean still transcribing.
  return nlohmann::ordered_json(c.state->is_recording.get());
}

CommandResult command_accept(const CommandContext& c, const CommandArgs&) {
  if (!c.session) return no_session();
  if (auto r = c.session->command_accept(); !r) return unexpected(r.error());
  return nlohmann::ordered_json(nullptr);
}

CommandResult command_discard(const CommandContext& c, const CommandArgs&) {
  if (c.session) c.session->command_discard();
  return nlohmann::ordered_json(nullptr);
}

CommandResult command_get_state(const CommandContext& c, const CommandArgs&) {
  if (!c.session) return no_session();
  return c.session->command_get_state();
}

}  // namespace marlune::commands
