// From a finished recording to polished text: the session, the transcript and the rewrite.

#include "lib/session/pipeline.h"

#include <limits>

#include "common/log.h"
#include "lib/app_state.h"
#include "lib/session/session.h"

namespace marlune {
namespace session {

// The category's name in lower case, so "Email" becomes "email", the spelling boosting_table_id
// compares with.
std::string scene_of(context::AppCategory category) { return context::to_lower(context::category_name(category)); }

// The match is exact and case-sensitive: "Email" would fall through to the last table.
std::string_view boosting_table_id(std::string_view scene) {
  if (scene == "email") return "58b46ca0-00d7-45be-8db1-694297a3f1d0";
  if (scene == "chat") return "5de4f226-0ce3-48d6-a10a-049f1cbae52f";
  if (scene == "code") return "57a1c57e-e6f4-4eb5-82ef-b6898994dae2";
  if (scene == "document") return "e5318481-126f-4a46-acc8-7c5940824752";
  return "bc977649-78fd-4b74-904c-3a32eb664337";
}

api::marlune::SttContext build_stt_context(const std::optional<context::DeepContext>& context,
                                           const std::vector<hotword::Hotword>& hotwords) {
  api::marlune::SttContext c;
  c.locale = std::string(kLocale);
  c.scene_hint = context ? scene_of(context->category) : std::string("general");
  if (context) {
    c.host_app_package = context->process_name;
    c.host_app_name = context->window_title;
  }
  // Derived from the scene hint set above, so the hint must be filled in first; the table and the
  // hint then always agree.
  c.boosting_table_id = std::string(boosting_table_id(c.scene_hint));
  c.hotwords = hotword::enabled_hotword_contexts(hotwords);
  return c;
}

std::chrono::seconds request_timeout(std::uint64_t api_timeout_secs) {
  constexpr std::uint64_t kYear = 365ULL * 24 * 3600;
  // Bounded while still unsigned. The largest 64-bit value would otherwise turn into -1 in the
  // cast; here it becomes 31,536,000 seconds, while 30 stays 30.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(api_timeout_secs, kYear)));
}

// Searches anywhere in the text, because the pipeline puts its own prefix first: "STT 失败: Empty
// response" still matches. Case counts, hence the two spellings.
bool is_no_speech(std::string_view message) {
  for (std::string_view marker : {"Empty response", "empty response", "No speech"}) {
    if (message.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace session

// Blocks through up to three network steps: bootstrap, transcription and rewrite. A failure in one
// of them returns only its message, so a transcript already recognised is not handed back when the
// rewrite fails.
Result<session::PipelineResult, std::string> DictationSession::do_process_pipeline(
    audio::WavBytes wav, std::optional<std::string> realtime_transcript) {
  auto& s = *deps_.state;
  const settings::Settings settings = s.settings.with([](auto& st) { return st; });
  // Taken out of the shared state, so a later dictation cannot inherit this window's context, even
  // when this run fails.
  const auto context = s.last_context.exchange(std::nullopt);
  const std::string category_name = context ? std::string(context::category_name(context->category)) : std::string();
  if (context) emit("context-detected", context::to_json(context->app_context()));

  const std::string& server = settings.marlune_server_url;
  if (server.empty()) return unexpected(std::string("MarLune 服务端地址未配置（MARLUNE_SERVER_URL）"));
  const std::string user_id = current_user_id();
  const auto timeout = session::request_timeout(settings.api_timeout_secs);

  // A cached session saves the bootstrap. A fresh one is stored for later dictations and for
  // command_branch, which needs its token.
  auto cached = s.speech_session.get();
  if (!cached) {
    auto fresh = api::marlune::bootstrap(server, "0.1.0", settings.device_id.value_or(""), session::kLocale, user_id,
                                         timeout);
    if (!fresh) return unexpected(fmt::format("MarLune bootstrap 失败: {}", fresh.error()));
    // Stored before the move below; the other way round, the shared slot would receive a
    // moved-from session.
    s.speech_session.set(*fresh);
    cached = std::move(*fresh);
  }

  const auto stt = session::build_stt_context(context, settings.user_hotwords);
  std::string raw;
  // Tests for presence, not content: an empty realtime transcript also skips the batch
  // recognition, and the audio then goes unused.
  if (realtime_transcript) {
    log::app().info("[Pipeline] Using realtime transcript, skipping batch STT");
    raw = std::move(*realtime_transcript);
  } else {
    auto recognised = api::marlune::transcribe_audio_ws(std::move(wav), cached->ws_url, user_id, stt, timeout,
                                                        [this](std::string partial) {
                                                          emit("transcription-streaming", partial);
                                                        });
    if (!recognised) {
      // Whatever the failure was, the cached session is dropped, so the next dictation bootstraps
      // a new one instead of repeating a stale token or address.
      s.speech_session.set(std::nullopt);
      return unexpected(fmt::format("STT 失败: {}", recognised.error()));
    }
    raw = std::move(recognised->text);
  }
  // Sent before the rewrite starts, so the raw text goes out ahead of the first "polish-streaming"
  // piece.
  emit("transcription-done", raw);
  track("stt_completed", {{"stt_engine", "marlune_ws"}, {"text_length", raw.size()}});

  // Uses the scene hint given to the recognition, so both requests describe the same kind of
  // window.
  auto polished = api::marlune::rewrite_stream(server, cached->session_token, raw, stt.scene_hint, session::kLocale, {},
                                               user_id, timeout, [this](const std::string& delta) {
                                                 if (!delta.empty()) emit("polish-streaming", delta);
                                               });
  if (!polished) {
    // The rewrite uses the same session's token, so its failure drops the cache as well.
    s.speech_session.set(std::nullopt);
    return unexpected(fmt::format("润色失败: {}", polished.error()));
  }
  return session::PipelineResult{std::move(raw), std::move(*polished), category_name};
}

}  // namespace marlune
