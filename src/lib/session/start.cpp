// The start of a dictation and the streaming bridge that transcribes it while the user speaks.

#include "api/text.h"
#include "common/utf8.h"
#include "common/log.h"
#include "lib/app_state.h"
#include "lib/island.h"
#include "lib/session/session.h"
#include "lib/session/stream_result.h"

namespace marlune {
namespace {

std::string microphone_marker(const std::optional<std::string>& name) {
  return name ? fmt::format("Some(\"{}\")", *name) : std::string("None");
}

}  // namespace

Result<void, std::string> DictationSession::do_start_recording(bool show_ui) {
  auto& s = *deps_.state;
  log::app().info("[do_start_recording] show_ui={}, is_command_mode={}", show_ui, s.is_command_mode.load());
  auto front = context::detect_app_context();

  if (s.is_recording.get()) {
    log::app().warn("Already recording");
    return unexpected(std::string("Already recording"));
  }

  {
    auto slot = s.audio_manager.lock();
    if (!*slot) {
      const auto microphone = s.settings.with([](auto& st) { return st.selected_microphone; });
      log::app().info("AudioManager not ready, creating (mic: {})...", microphone_marker(microphone));
      auto created = deps_.open_microphone(microphone);
      if (!created) {
        log::app().error("Failed to create AudioManager: {}", created.error().message());
        return unexpected(fmt::format("无法初始化麦克风: {}", created.error().message()));
      }
      *slot = std::move(*created);
    }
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

  auto recording = s.is_recording.lock();
  // Tested again at the moment capture starts: of two starts at once only one records.
  if (*recording) {
    log::app().warn("Already recording");
    return unexpected(std::string("Already recording"));
  }
  if (s.is_processing.get()) {
    log::app().warn("Start refused: the previous recording is still processing");
    return unexpected(std::string("Still processing previous recording"));
  }
  auto slot = s.audio_manager.lock();
  if (!*slot) {
    // Emptied meanwhile by a failed microphone change: nothing would record.
    log::app().error("Failed to start recording: {}", "No audio capture");
    return unexpected(std::string("No audio capture"));
  }
  if (!ws_url) {
    log::app().info("[Stream] 无缓存 session，使用批量模式");
    if (auto started = (*slot)->start(); !started) {
      log::app().error("Failed to start recording: {}", started.error().message());
      slot->reset();
      return unexpected(started.error().message());
    }
  } else {
    auto channel = make_channel<api::marlune::Frame>();
    if (auto started = (*slot)->start_with_streaming(std::move(channel.sender)); !started) {
      log::app().error("Failed to start streaming recording: {}", started.error().message());
      slot->reset();
      return unexpected(started.error().message());
    }
    log::app().info("[Stream] 流式录音已启动");
    auto stream = std::make_shared<session::StreamResult>();
    stream_.set(stream);
    spawn([this, stream, frames = std::make_shared<Receiver<api::marlune::Frame>>(std::move(channel.receiver)),
           url = *ws_url, user_id, stt = std::move(stt), timeout]() mutable {
      realtime_stt_bridge(stream, std::move(*frames), url, user_id, std::move(stt), timeout);
    });
  }

  *recording = true;
  s.last_context.set(front);
  if (show_ui) {
    show_island(*deps_.shell, s);
    emit("recording-started", nullptr);
  }
  {
    auto last = s.last_context.lock();
    if (const auto& kept = *last) {
      emit("context-detected", context::to_json(kept->app_context()));
      track("voice_input_started", {{"trigger_method", "hotkey"}, {"app_category", session::scene_of(kept->category)}});
    } else {
      track("voice_input_started", {{"trigger_method", "hotkey"}});
    }
  }
  log::app().info("Recording started successfully");
  return {};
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
