#include "lib/session/session.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "analytics/analytics.h"
#include "common/log.h"
#include "common/stop_scope.h"
#include "lib/app_state.h"
#include "lib/island.h"
#include "lib/session/stream_result.h"

namespace marlune {

std::shared_ptr<DictationSession> DictationSession::create(SessionDeps deps) {
  return std::shared_ptr<DictationSession>(new DictationSession(std::move(deps)));
}

DictationSession::DictationSession(SessionDeps deps)
    : deps_(std::move(deps)), clock_(deps_.clock ? *deps_.clock : steady_clock()) {
  if (!deps_.track) deps_.track = [](std::string_view e, nlohmann::json p) { analytics::track(e, std::move(p)); };
  if (!deps_.inject) deps_.inject = [](std::string_view text) { return injection::inject_text(text); };
  if (!deps_.open_microphone) {
    deps_.open_microphone = [](std::optional<std::string> name) { return audio::AudioManager::create(std::move(name)); };
  }
}

void DictationSession::spawn(std::function<void()> job) {
  {
    std::lock_guard lock(threads_mutex_);
    ++threads_running_;
  }
  try {
    std::thread([self = shared_from_this(), job = std::move(job)]() mutable {
      StopScope scope(self->stop_.get_token());
      try {
        job();
      } catch (const std::exception& e) {
        log::app().error("Dictation worker ended with an error: {}", e.what());
      } catch (...) {
        log::app().error("Dictation worker ended with an error: {}", "unknown");
      }
      job = nullptr;  // what the job held goes before the thread counts as ended
      std::lock_guard lock(self->threads_mutex_);
      --self->threads_running_;
      self->threads_ended_.notify_all();
    }).detach();
  } catch (const std::exception&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::exit(101);
  }
}

void DictationSession::cancel_work() { stop_.request_stop(); }

bool DictationSession::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(threads_mutex_);
  return threads_ended_.wait_for(lock, timeout, [&] { return threads_running_ == 0; });
}

std::string DictationSession::current_user_id() const {
  const auto& auth = deps_.state->auth;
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
  if (shell.has_window(shell::kIsland)) (void)shell.set_ignore_cursor_events(shell::kIsland, on);
}

}  // namespace marlune
