#pragma once

// Client of the speech service: the session bootstrap, speech-to-text over the WebSocket
// (streaming while the user speaks, or a finished recording in one go), the rewrite over a
// server-sent event stream and the command request. Every call builds its own connection, shares nothing, and returns
// its failure as the text the user sees. Log target "marlune_lib::api::marlune".

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.h"
#include "common/result.h"
#include "hotword/hotword.h"

namespace marlune::api::marlune {

// The cached speech-service session; both texts are never empty.
struct MarLuneSession {
  std::string session_token;
  std::string ws_url;

  bool operator==(const MarLuneSession&) const = default;
};

// What a transcription carries besides audio; sent unchanged in the "start" message.
struct SttContext {
  std::string locale;
  std::string scene_hint;
  std::string host_app_package;
  std::string host_app_name;
  std::string boosting_table_id;
  std::vector<hotword::HotwordContext> hotwords;
};

// A successful transcription: the last "final" message's text (never empty) and its extras.
struct SttResult {
  std::string text;
  std::optional<std::string> emotion;
  std::optional<std::string> gender;

  bool operator==(const SttResult&) const = default;
};

using Frame = std::vector<std::uint8_t>;
using PartialCallback = std::function<void(std::string)>;
using DeltaCallback = std::function<void(const std::string&)>;

// Any worker thread; blocks at most `timeout` (the whole exchange).
Result<MarLuneSession, std::string> bootstrap(std::string_view server_url, std::string_view app_version,
                                              std::string_view device_id, std::string_view locale,
                                              std::string_view user_id, std::chrono::seconds timeout);

// The connection address: `ws_url` without its "token=" query pieces, plus the user id. Pure.
std::string build_ws_url(std::string_view ws_url, std::string_view user_id);

// Streams the frames while they come and returns the final transcript once the frames have
// ended (the last Sender dropped) and the service has answered. `on_partial` runs on the calling
// thread. Any worker thread; blocks at most 2 x `timeout` until the service is ready, then for the
// rest of the recording, then at most `timeout` + 60 s after "stop".
Result<SttResult, std::string> transcribe_stream(::marlune::Receiver<Frame> frames, std::string_view ws_url,
                                                 std::string_view user_id, SttContext context,
                                                 std::chrono::seconds timeout, PartialCallback on_partial);

// Sends a finished recording in 1280-byte chunks and waits for the result. Any worker thread;
// blocks at most 3 x `timeout` plus the upload.
Result<SttResult, std::string> transcribe_audio_ws(std::vector<std::uint8_t> audio, std::string_view ws_url,
                                                   std::string_view user_id, const SttContext& context,
                                                   std::chrono::seconds timeout, PartialCallback on_partial);

// Has `text` polished for `scene`; `on_delta` gets every non-empty piece in arrival order on the
// calling thread. Any worker thread; blocks at most `timeout` + 10 s.
Result<std::string, std::string> rewrite_stream(std::string_view server_url, std::string_view session_token,
                                                std::string_view text, std::string_view scene,
                                                std::string_view locale, const std::vector<std::string>& history,
                                                std::string_view user_id, std::chrono::seconds timeout,
                                                DeltaCallback on_delta);

// What the service made of a spoken command: the text (never empty) and the intent it resolved.
struct CommandResponse {
  std::string text;
  std::optional<std::string> intent;
  bool operator==(const CommandResponse&) const = default;
};

// Asks the service to apply `spoken_text` to `selected_text` (empty: write new text). Any worker
// thread; blocks at most `timeout`.
Result<CommandResponse, std::string> command(std::string_view server_url, std::string_view session_token,
                                             std::string_view spoken_text, std::string_view selected_text,
                                             std::string_view scene_hint, std::string_view locale,
                                             const std::vector<std::string>& history, std::string_view user_id,
                                             std::chrono::seconds timeout);

}  // namespace marlune::api::marlune
