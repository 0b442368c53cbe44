// The recording commands of the pages and the cancel of a running recording.

#include "common/log.h"
#include "context/context.h"
#include "injection/injection.h"
#include "lib/app_state.h"
#include "lib/island.h"
#include "lib/session/session.h"
#include "lib/session/stream_result.h"

namespace marlune {

void DictationSession::do_cancel_recording() {
  auto& s = *deps_.state;
  std::shared_ptr<audio::AudioManager> manager;
  std::optional<audio::AudioManager::PendingDiscard> discard;
  {
    // Taken first: a start in progress ends before this looks, and its recording is the one
    // cancelled. The discard is sent before the lock goes, so the audio thread ends this capture
    // before a later start's; its answer is waited for without the lock.
    std::lock_guard transition(transition_mutex_);
    {
      auto recording = s.is_recording.lock();
      if (!*recording) return;
      *recording = false;
    }
    if (auto stream = stream_.exchange(nullptr)) {
      stream->active.store(false);
      stream->abandoned.store(true);
    }
    s.last_context.set(std::nullopt);
    // With no AppState lock held. The discard also ends a streaming recording's frame queue;
    // its bridge then winds down alone. The recording is dropped unencoded.
    manager = s.audio_manager.get();
    if (manager) discard.emplace(manager->begin_discard());
  }
  if (discard) (void)discard->wait();
  hide_island(*deps_.shell);
  emit("recording-cancelled", nullptr);
  track("voice_input_cancelled", {{"cancel_stage", "recording"}});
  log::app().info("Recording cancelled, audio data discarded");
}

Result<void, std::string> DictationSession::start_recording() {
  auto& s = *deps_.state;
  log::app().info("start_recording command called (from UI)");
  if (s.is_processing.get()) {
    show_island(*deps_.shell, s);
    emit("still-processing", nullptr);
    return unexpected(std::string("Still processing previous recording"));
  }
  injection::save_foreground_window();
  context::save_context_window();
  return do_start_recording(true);
}

void DictationSession::cancel_all() {
  auto& s = *deps_.state;
  log::app().info("cancel_all: ESC pressed, cancelling all active states");
  // Also what a start in progress is about to record: the cancel waits for it.
  do_cancel_recording();
  if (s.is_command_mode.load()) {
    s.is_command_mode.store(false);
    s.pending_result.set(std::nullopt);
    s.target_text.set(std::nullopt);
    s.target_source.set(std::string());
    emit("command-mode-cancelled", nullptr);
  }
  hide_island(*deps_.shell);
}

bool DictationSession::get_recording_status() { return deps_.state->is_recording.get(); }

}  // namespace marlune
