/*
 * Transcribes a finished recording over one WebSocket session: open it, send all chunks, send
 * "stop", then read until the service is done. Nothing is read during the upload, so partial texts
 * reach the callback only after "stop". Message building and interpretation come from the stt
 * functions; this code owns the connection and decides when the text gathered so far counts as a
 * result.
 */
#include <fmt/format.h>

#include "api/client_log.h"
#include "api/marlune.h"
#include "api/stt_protocol.h"

namespace marlune::api::marlune {
namespace {

constexpr std::string_view kBatchPrefix = "[MarLune STT]";
// Equals 40 ms of the audio that the start message announces: 16000 samples x 2 bytes x 0.04 s =
// 1280.
constexpr std::size_t kChunkBytes = 1280;

Result<SttResult, std::string> transcribe_whole(const std::vector<std::uint8_t>& audio, std::string_view ws_url,
                                                std::string_view user_id, const SttContext& context,
                                                std::chrono::seconds timeout, const PartialCallback& on_partial) {
  auto start = stt::Clock::now();
  std::unique_ptr<ws::Connection> connection;
  auto opened = stt::open_session(ws_url, user_id, context, timeout, kBatchPrefix, start, connection);
  if (!opened) return unexpected(opened.error());
  const std::string& session_id = *opened;

  // Sent byte for byte, the WAV header included, back to back.
  std::span<const std::uint8_t> all(audio);
  // Rounds up, so a short tail gets its own chunk: 3000 bytes give 4279 / 1280 = 3 chunks, the
  // last of 440 bytes. Zero bytes give 1279 / 1280 = 0 and the loop is skipped.
  std::size_t chunks = (all.size() + kChunkBytes - 1) / kChunkBytes;
  for (std::size_t i = 0; i < chunks; ++i) {
    auto chunk = all.subspan(i * kChunkBytes, std::min(kChunkBytes, all.size() - i * kChunkBytes));
    // Sequence numbers on the wire start at 1, while the error text counts from 0.
    if (auto error = connection->send_text(stt::chunk_message(chunk, i + 1, session_id)))
      return unexpected(fmt::format("发送音频帧 {} 失败: {}", i, *error));
  }
  // An empty recording still ends with "stop", so the service answers rather than waits.
  if (auto error = connection->send_text(stt::stop_message(session_id)))
    return unexpected(fmt::format("发送 stop 失败: {}", *error));
  client_log().debug("{} 发送 stop (共 {} 帧, {}ms)", kBatchPrefix, chunks, stt::elapsed_ms(start));

  stt::Finals finals;
  std::string server_message;
  // Armed once for the whole wait; partial messages do not extend it.
  connection->arm_timer(timeout);
  for (;;) {
    connection->start_read();
    std::optional<ws::ReadResult> r;
    // A read that has already completed is taken before the timer is looked at, so an answer at
    // the last moment still counts.
    while (!(r = connection->take_read())) {
      if (connection->timer_fired()) return unexpected(fmt::format("等待识别结果超时 ({}s)", timeout.count()));
      connection->run_one();
    }
    // A read error leaves the socket unusable, so it ends the wait like the end of the stream.
    if (r->kind == ws::ReadResult::Kind::Closed || r->kind == ws::ReadResult::Kind::Error) {
      // A connection that ends without "done" still succeeds if a final text had arrived.
      if (finals.text.empty()) return unexpected(std::string("WS closed without result"));
      break;
    }
    if (r->kind != ws::ReadResult::Kind::Text) continue;
    auto outcome = stt::handle_result_message(stt::parse_message(r->data), finals, server_message, on_partial,
                                              kBatchPrefix, start);
    if (outcome == stt::Outcome::Done) break;
    if (outcome == stt::Outcome::ServerEnded) {
      if (finals.text.empty()) return unexpected(fmt::format("STT 服务端关闭/错误: {}", server_message));
      break;
    }
  }
  // Reached after "done" as well, which says nothing about whether any speech was recognised.
  if (finals.text.empty()) return unexpected(std::string("无语音输入"));
  return stt::complete(std::move(finals), kBatchPrefix, start);
}

}  // namespace

Result<SttResult, std::string> transcribe_audio_ws(std::vector<std::uint8_t> audio, std::string_view ws_url,
                                                   std::string_view user_id, const SttContext& context,
                                                   std::chrono::seconds timeout, PartialCallback on_partial) {
  try {
    return transcribe_whole(audio, ws_url, user_id, context, timeout, on_partial);
  } catch (const std::exception& e) {
    // Exceptions, including those thrown by the partial callback, become the failure text instead
    // of leaving the worker thread's call.
    return unexpected(std::string(e.what()));
  }
}

}  // namespace marlune::api::marlune
