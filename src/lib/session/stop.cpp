// The end of a dictation: the capture stop, the stream wait, the processing and what follows.

#include <utility>

#include "common/log.h"
#include "common/stop_scope.h"
#include "common/utf8.h"
#include "lib/app_state.h"
#include "lib/island.h"
#include "lib/session/delays.h"
#include "lib/session/payloads.h"
#include "lib/session/session.h"
#include "lib/session/stream_result.h"

namespace marlune {
namespace {

using namespace std::chrono_literals;

using session::kDoneHide;
using session::kErrorHide;
using session::kPasteFailedHide;

constexpr auto kStreamWait = 5s;

// Clears the processing flag once, at clear() or at the latest when the stop ends.
class ProcessingFlag {
 public:
  explicit ProcessingFlag(Guarded<bool>& flag) : flag_(flag) {}
  ~ProcessingFlag() { clear(); }
  ProcessingFlag(const ProcessingFlag&) = delete;
  ProcessingFlag& operator=(const ProcessingFlag&) = delete;
  void clear() {
    if (!std::exchange(cleared_, true)) flag_.set(false);
  }

 private:
  Guarded<bool>& flag_;
  bool cleared_ = false;
};

bool is_too_short(std::string_view message) {
  return message.find("too short") != std::string_view::npos || message.find("Too short") != std::string_view::npos;
}

// Waits once, at most 5 s, for the dictation's own bridge; its transcript, or none. A quit ends
// the wait at once.
std::optional<std::string> wait_for_stream(session::StreamResult& stream, Clock& clock) {
  log::app().info("[RealtimeASR] Waiting for bridge thread to finish...");
  std::string text;
  {
    const auto stop = current_stop_token();
    std::stop_callback wake(stop, [&] {
      std::lock_guard guard(stream.mutex);
      stream.cv.notify_all();
    });
    std::unique_lock lock(stream.mutex);
    if (!stream.done) {
      if (!clock.wait_until(lock, stream.cv, clock.now() + kStreamWait,
                            [&] { return stream.done || stop.stop_requested(); }))
        log::app().warn("[RealtimeASR] Condvar wait timed out (5s)");
    }
    log::app().info("[RealtimeASR] Done flag: {}", stream.done);
    text = stream.text;
  }
  // Whatever the bridge does from now on belongs to nobody.
  stream.abandoned.store(true);
  if (text.empty()) {
    log::app().warn("[RealtimeASR] Realtime transcript is empty after wait");
    return std::nullopt;
  }
  log::app().info("[RealtimeASR] Using realtime transcript ({} chars)", text.size());
  return text;
}

}  // namespace

void DictationSession::start_stop_worker(hotkey::StopKind kind) {
  workers_.spawn([this, kind] {
    auto r = do_stop_and_process();
    if (kind == hotkey::StopKind::Hotkey) {
      if (r) log::app().info("Hotkey stop: processed successfully, {} chars", r->size());
      else log::app().error("Failed to stop/process from hotkey: {}", r.error());
    } else {
      if (r) log::app().info("Command stop: processed successfully, {} chars", r->size());
      else log::app().error("Failed to stop/process command recording: {}", r.error());
    }
  });
}

Result<std::string, std::string> DictationSession::do_stop_and_process() {
  auto& s = *deps_.state;
  std::shared_ptr<session::StreamResult> stream;
  bool command = false;
  {
    std::lock_guard transition(transition_mutex_);
    auto recording = s.is_recording.lock();
    if (!*recording) return unexpected(std::string("Not recording"));
    *recording = false;
    // Set before the stream wait, so no new start can take this dictation's context slot.
    s.is_processing.set(true);
    stream = stream_.exchange(nullptr);
    // Fixed now: a command cancelled meanwhile is never pasted as a dictation.
    command = s.is_command_mode.load();
  }
  // Whatever way this ends (an error, a throw), the next dictation is not refused for good.
  ProcessingFlag processing(s.is_processing);
  const bool streamed = stream && stream->active.load();

  audio::WavBytes wav;
  std::optional<std::string> capture_error;
  // The stop runs with no lock held: a page's cancel or status call never waits for it.
  if (auto manager = s.audio_manager.get(); !manager) {
    capture_error = "No audio capture";
  } else if (auto stopped = manager->stop()) {
    wav = std::move(*stopped);
  } else {
    const auto text = stopped.error().message();
    if (is_too_short(text)) {
      log::app().info("Recording too short, silently discarding");
      if (stream) {
        stream->active.store(false);
        stream->abandoned.store(true);
      }
      processing.clear();
      emit("recording-cancelled", nullptr);
      track("audio_rejected", {{"reason", "too_short"}});
      hide_island(*deps_.shell);
      return unexpected(text);
    }
    capture_error = text;
  }
  if (capture_error) {
    if (stream) stream->abandoned.store(true);
    processing.clear();
    return capture_failed(*capture_error);
  }

  std::optional<std::string> realtime;
  if (streamed) realtime = wait_for_stream(*stream, clock_);
  else if (stream) stream->abandoned.store(true);

  emit("recording-stopped", nullptr);
  emit("processing-started", nullptr);

  Result<session::PipelineResult, std::string> result = unexpected(std::string());
  try {
    result = do_process_pipeline(std::move(wav), std::move(realtime));
  } catch (const std::exception& e) {
    log::app().error("do_process_pipeline panicked! detail: {}", e.what());
    result = unexpected(std::string("Internal error: processing pipeline panicked"));
  } catch (...) {
    log::app().error("do_process_pipeline panicked! detail: {}", "unknown panic payload");
    result = unexpected(std::string("Internal error: processing pipeline panicked"));
  }

  // A command keeps the processing flag until its branch has ended.
  if (!command || !result) processing.clear();
  const bool still_command = s.is_command_mode.load();
  log::app().info("[stop-process] is_command_mode={}, onboarding_active={}", command, s.onboarding_active.load());
  if (command && !still_command) {
    processing.clear();
    log::app().info("Command mode was cancelled while processing; the result is dropped");
    // Ended by an Escape (which hid the island already) or by the end of onboarding (which
    // did not): either way nothing is left to show.
    hide_island(*deps_.shell);
    return unexpected(std::string("Command mode cancelled"));
  }
  if (!result) return finish_failed_pipeline(result.error(), command);

  const std::string rule(40, '=');
  log::app().info("{}", rule);
  log::app().info("  处理完成 → {}", command ? "命令模式预览" : "注入文本到目标窗口");
  log::app().info("{}", rule);
  if (command) {
    command_branch(*result);
    return result->polished_text;
  }
  return finish_dictation(*result);
}

Result<std::string, std::string> DictationSession::capture_failed(const std::string& message) {
  // The island is up: without this the user would be left with no feedback at all.
  emit("recording-error", message);
  hide_island_later(kErrorHide);
  return unexpected(message);
}

Result<std::string, std::string> DictationSession::finish_failed_pipeline(const std::string& message, bool command) {
  auto& s = *deps_.state;
  if (session::is_no_speech(message)) {
    log::app().info("No speech detected in recording, showing soft notice");
    if (command) {
      s.is_command_mode.exchange(false);
      s.target_text.set(std::nullopt);
      s.target_source.set(std::string());
    }
    emit("no-speech-detected", nullptr);
    hide_island_later(kDoneHide);
    track("voice_input_silent", {{"error_code", "no_speech"}});
  } else {
    log::app().error("Processing pipeline failed: {}", message);
    emit("recording-error", message);
    hide_island_later(kErrorHide);
    track("voice_input_failed", {{"error_code", "pipeline_error"}, {"fail_stage", "processing"}});
  }
  return unexpected(message);
}

std::string DictationSession::finish_dictation(const session::PipelineResult& r) {
  auto& s = *deps_.state;
  emit("polish-done", r.polished_text);
  // The history keeps the text as it is pasted: without control characters.
  const std::string pasted_text = utf8::without_controls(r.polished_text).text;
  if (auto entry = s.history->insert(r.raw_text, pasted_text, r.category_name, current_user_id())) {
    emit("history-added", history::to_json(*entry));
    log::app().info("History entry saved (id={})", entry->id);
  } else {
    log::app().error("Failed to save history: {}", entry.error());
  }

  set_click_through(true);
  auto pasted = deps_.inject(r.polished_text, injection::Placement::AtCursor);
  set_click_through(false);
  if (pasted) {
    emit("injection-done", session::to_json(session::InjectionResultPayload{}));
    track("text_injected", {{"text_length", r.polished_text.size()}, {"app_category", r.category_name}});
    hide_island_later(kDoneHide);
  } else {
    log::app().error("Text generated but injection failed: {}", pasted.error().message());
    emit("injection-done", session::to_json(session::InjectionResultPayload::failure(
                               std::string(session::kDictationPasteFailed))));
    track("voice_input_failed", {{"error_code", "injection_failed"}, {"fail_stage", "injection"}});
    hide_island_later(kPasteFailedHide);
  }
  return r.polished_text;
}

}  // namespace marlune
