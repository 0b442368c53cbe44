// The start of a dictation and the streaming bridge that transcribes it while the user speaks.

#include "common/utf8.h"
#include "common/log.h"
#include "common/stop_scope.h"
#include "lib/app_state.h"
#include "lib/island.h"
#include "lib/session/session.h"
#include "lib/session/stream_result.h"

namespace marlune {
namespace {

using namespace std::chrono_literals;

// The longest a device takes to open.
constexpr auto kMicrophoneOpenWait = 5000ms;
// A returned microphone's background open, and its install after it.
constexpr auto kReturnedMicrophoneWait = kMicrophoneOpenWait + 1000ms;

std::string microphone_marker(const std::optional<std::string>& name) {
  return name ? fmt::format("Some(\"{}\")", *name) : std::string("None");
}

}  // namespace

Result<void, std::string> DictationSession::do_start_recording(bool show_ui) {
  auto& s = *deps_.state;
  log::app().info("[do_start_recording] show_ui={}, is_command_mode={}", show_ui, s.is_command_mode.load());
  // A quit ends the device opens and waits below, so the thread it joins is soon free.
  StopScope quit(workers_.stop_token());
  // One start, stop or cancel decides at a time; no AppState lock is held across what follows.
  std::unique_lock transition(transition_mutex_);
  // The microphone that came back records as soon as it is open; the wait lets the lock go.
  wait_for_returned_microphone(transition, kReturnedMicrophoneWait);
  auto front = context::detect_app_context();

  if (s.is_recording.get()) {
    log::app().warn("Already recording");
    return unexpected(std::string("Already recording"));
  }

  // A microphone change re-opens the device without the slot's lock; wait for it here, on
  // the hotkey or command thread, rather than start on a manager that is going away.
  (void)s.microphone_reopener.wait_idle(kMicrophoneOpenWait);
  auto manager = s.audio_manager.get();
  if (!manager) {
    const auto microphone = s.settings.with([](auto& st) { return st.selected_microphone; });
    log::app().info("AudioManager not ready, creating (mic: {})...", microphone_marker(microphone));
    auto created = deps_.open_microphone(microphone);
    if (!created) {
      log::app().error("Failed to create AudioManager: {}", created.error().message());
      return unexpected(fmt::format("无法初始化麦克风: {}", created.error().message()));
    }
    manager = std::move(*created);
    s.audio_manager.with([&](auto& slot) {
      if (!slot) slot = manager;
    });
  }

  std::optional<std::string> ws_url;
  if (auto cached = s.speech_session.get()) ws_url = cached->ws_url;
  const std::string user_id = current_user_id();
  api::marlune::SttContext stt;
  std::chrono::seconds timeout{};
  s.settings.with([&](auto& st) {
    stt = session::build_stt_context(front, st.user_hotwords);
    timeout = session::request_timeout(st.api_timeout_secs);
  });

  if (s.is_processing.get()) {
    log::app().warn("Start refused: the previous recording is still processing");
    return unexpected(std::string("Still processing previous recording"));
  }
  if (!ws_url) log::app().info("[Stream] 无缓存 session，使用批量模式");
  std::optional<Receiver<api::marlune::Frame>> frames;
  auto start_capture = [&](audio::AudioManager& m) -> Result<void, audio::AudioError> {
    if (!ws_url) return m.start();
    auto channel = make_channel<api::marlune::Frame>();
    auto started = m.start_with_streaming(std::move(channel.sender));
    if (started) frames.emplace(std::move(channel.receiver));
    return started;
  };
  auto started = start_capture(*manager);
  if (!started && audio::is_disconnected(started.error())) {
    // The device went away since this manager opened it and may be back: a fresh manager
    // opens it now, so the dictation is not lost to the dead stream.
    if (auto fresh = reopen_microphone(manager)) {
      manager = std::move(fresh);
      started = start_capture(*manager);
    }
  }
  if (!started) {
    if (ws_url) {
      log::app().error("Failed to start streaming recording: {}", started.error().message());
    } else {
      log::app().error("Failed to start recording: {}", started.error().message());
    }
    // Dropped, unless a microphone change replaced it meanwhile.
    s.audio_manager.with([&](auto& slot) {
      if (slot == manager) slot.reset();
    });
    return unexpected(started.error().message());
  }
  std::shared_ptr<session::StreamResult> stream;
  if (frames) {
    log::app().info("[Stream] 流式录音已启动");
    stream = std::make_shared<session::StreamResult>();
    workers_.spawn([this, stream, frames = std::make_shared<Receiver<api::marlune::Frame>>(std::move(*frames)),
           url = *ws_url, user_id, stt = std::move(stt), timeout]() mutable {
      realtime_stt_bridge(stream, std::move(*frames), url, user_id, std::move(stt), timeout);
    });
  }

  stream_.set(stream);
  s.last_context.set(front);
  s.is_recording.set(true);
  if (show_ui) {
    show_island(*deps_.shell, s);
    emit("recording-started", nullptr);
  }
  emit("context-detected", context::to_json(front.app_context()));
  track("voice_input_started", {{"trigger_method", "hotkey"}, {"app_category", session::scene_of(front.category)}});
  log::app().info("Recording started successfully");
  return {};
}

std::shared_ptr<audio::AudioManager> DictationSession::open_microphone_afresh(std::shared_ptr<audio::AudioManager> dead) {
  auto& s = *deps_.state;
  // Its thread is told to shut down first (unless a caller still holds it), so the device is
  // free for the new stream.
  s.audio_manager.with([&](auto& slot) {
    if (slot == dead) slot.reset();
  });
  dead.reset();
  const auto microphone = s.settings.with([](auto& st) { return st.selected_microphone; });
  log::app().info("Microphone stream is dead, opening the device afresh (mic: {})...", microphone_marker(microphone));
  auto created = deps_.open_microphone(microphone);
  if (!created) {
    log::app().warn("Failed to reopen the microphone: {}", created.error().message());
    return nullptr;
  }
  return std::shared_ptr<audio::AudioManager>(std::move(*created));
}

std::shared_ptr<audio::AudioManager> DictationSession::reopen_microphone(
    const std::shared_ptr<audio::AudioManager>& dead) {
  auto fresh = open_microphone_afresh(dead);
  if (!fresh) return nullptr;
  deps_.state->audio_manager.with([&](auto& slot) {
    if (!slot) slot = fresh;
  });
  return fresh;
}

void DictationSession::wait_for_returned_microphone(std::unique_lock<std::mutex>& transition,
                                                    std::chrono::milliseconds timeout) {
  if (!reopening_) return;
  log::app().info("Waiting for the microphone that came back to open...");
  reopened_.wait_for(transition, current_stop_token(), timeout, [this] { return !reopening_; });
}

void DictationSession::reopen_returned_microphone() {
  auto& s = *deps_.state;
  std::shared_ptr<audio::AudioManager> dead;
  {
    std::lock_guard transition(transition_mutex_);
    // A quit opens no device. A recording keeps its manager until its stop, which asks again.
    if (current_stop_token().stop_requested() || s.is_recording.get() || reopening_) return;
    dead = s.audio_manager.get();
    if (!dead || !dead->stream_dead()) return;
    reopening_ = true;
  }
  // The device opens with no lock held: a start meanwhile waits for it without the transition
  // lock, a stop or a cancel does not wait at all, and a quit ends the open.
  std::shared_ptr<audio::AudioManager> fresh;
  auto finish = [&] {
    std::lock_guard transition(transition_mutex_);
    reopening_ = false;
    bool installed = false;
    // A start that opened a manager of its own came first, and a quit wants none.
    if (fresh && !current_stop_token().stop_requested() && !s.is_recording.get()) {
      installed = s.audio_manager.with([&](auto& slot) {
        if (slot) return false;
        slot = fresh;
        return true;
      });
    }
    // Said before a waiting start goes on, so the log tells the events in their order.
    if (installed) {
      log::app().info("Microphone reopened after it came back (hot standby)");
    } else if (fresh) {
      log::app().info("A start or a quit came first: the microphone opened after it came back is dropped");
    }
    reopened_.notify_all();
  };
  try {
    fresh = open_microphone_afresh(std::move(dead));
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

void DictationSession::realtime_stt_bridge(std::shared_ptr<session::StreamResult> stream,
                                           Receiver<api::marlune::Frame> frames, std::string ws_url,
                                           std::string user_id, api::marlune::SttContext context,
                                           std::chrono::seconds timeout) {
  auto on_partial = [this, stream](std::string partial) {
    // A later dictation's island must never show this one's words.
    if (!stream->abandoned.load()) emit("transcription-streaming", partial);
  };
  auto result = api::marlune::transcribe_stream(std::move(frames), ws_url, user_id, std::move(context), timeout,
                                                on_partial);
  if (result) {
    log::app().info("[Stream] 流式 STT 完成: {} 字", utf8::char_count(result->text));
    std::lock_guard lock(stream->mutex);
    stream->text = std::move(result->text);
  } else {
    log::app().error("[Stream] 流式 STT 失败: {}", result.error());
  }
  // In this order: whoever sees the stream inactive or done finds the text in place.
  stream->active.store(false);
  {
    std::lock_guard lock(stream->mutex);
    stream->done = true;
  }
  stream->cv.notify_all();
}

}  // namespace marlune
