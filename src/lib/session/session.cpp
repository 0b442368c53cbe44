/*
 * Sets up the session and the helpers its stages share for events, analytics and the island.
 * Construction fills in missing services before subscribing to returned devices, whose callback
 * hands the microphone opening to the worker group. cancel_work asks that group to stop, and
 * wait_idle waits for it to end.
 */
#include "lib/session/session.h"

#include "analytics/analytics.h"
#include "common/log.h"
#include "lib/app_state.h"
#include "lib/island.h"
#include "lib/session/stream_result.h"

namespace marlune {

std::shared_ptr<DictationSession> DictationSession::create(SessionDeps deps) {
  // The constructor is private, which std::make_shared could not call.
  return std::shared_ptr<DictationSession>(new DictationSession(std::move(deps)));
}

// The clock reference is bound from deps_, which is declared first and so is already initialised.
DictationSession::DictationSession(SessionDeps deps)
    : deps_(std::move(deps)), clock_(deps_.clock ? *deps_.clock : steady_clock()) {
  if (!deps_.track) deps_.track = [](std::string_view e, nlohmann::json p) { analytics::track(e, std::move(p)); };
  if (!deps_.inject)
    deps_.inject = [](std::string_view text, injection::Placement placement) {
      return injection::inject_text(text, placement);
    };
  if (!deps_.open_microphone) {
    deps_.open_microphone = [](std::optional<std::string> name) { return audio::AudioManager::create(std::move(name)); };
  }
  // Called on the sound server's or an audio thread: the device is opened on a worker. The
  // handle goes before the workers, and dropping it waits for a call that runs.
  device_returns_ = audio::on_device_returned([this] { workers_.spawn([this] { reopen_returned_microphone(); }); });
}

DictationSession::~DictationSession() = default;

void DictationSession::cancel_work() { workers_.request_stop(); }

bool DictationSession::wait_idle(std::chrono::milliseconds timeout) { return workers_.wait_ended(timeout); }

std::string DictationSession::current_user_id() const {
  const auto& auth = deps_.state->auth;
  // Without an auth service or a signed-in user the id is empty, and requests go out with that.
  if (!auth) return {};
  auto user = auth->current_user();
  return user ? user->id : std::string();
}

void DictationSession::emit(std::string_view event, const nlohmann::ordered_json& payload) { deps_.shell->emit(event, payload); }

void DictationSession::track(std::string_view event, nlohmann::json properties) {
  deps_.track(event, std::move(properties));
}

void DictationSession::hide_island_later(std::chrono::milliseconds delay) {
  hide_island_delayed(deps_.shell, *deps_.state, delay, clock_);
}

void DictationSession::set_click_through(bool on) {
  auto& shell = *deps_.shell;
  // Does nothing while the island window does not exist; a failure to switch is ignored, so the
  // paste goes on.
  if (shell.has_window(shell::kIsland)) (void)shell.set_ignore_cursor_events(shell::kIsland, on);
}

}  // namespace marlune
