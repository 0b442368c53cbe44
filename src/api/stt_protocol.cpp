/*
 * Holds the wire side of speech-to-text: it builds the address and the outgoing messages, opens a
 * session and interprets the replies. open_session connects, sends "start" and waits for "ready";
 * audio and "stop" carry the session id it returns. Each reply then goes through parse_message and
 * handle_result_message, which updates the caller's Finals and says whether to go on reading. No
 * state is kept here between calls; connection and results belong to the caller.
 */
#include "api/stt_protocol.h"

#include <fmt/format.h>

#include "api/client_log.h"
#include "common/base64.h"
#include "common/url.h"
#include "common/utf8.h"
#include "common/uuid.h"

namespace marlune::api::marlune {

// Splits the query at '&' and keeps the other pieces in order and unchanged. For
// "s?token=a&x=1&token=b" and user "7" the result is "s?x=1&user_id=7". With an empty user id it
// only strips, which is how addresses are prepared for logs and error texts.
std::string build_ws_url(std::string_view ws_url, std::string_view user_id) {
  std::string url;
  auto question = ws_url.find('?');
  if (question == std::string_view::npos) {
    url = std::string(ws_url);
  } else {
    url = std::string(ws_url.substr(0, question));
    auto query = ws_url.substr(question + 1);
    std::string kept;
    // Tells "nothing kept yet" from "an empty piece kept": "?&a=1" has an empty first piece, and
    // testing kept.empty() instead would lose its '&'.
    bool any = false;
    for (std::size_t begin = 0;;) {
      auto amp = query.find('&', begin);
      auto piece = query.substr(begin, amp == std::string_view::npos ? std::string_view::npos : amp - begin);
      // Only the exact, case-sensitive start "token=" matches; a piece such as "xtoken=1" stays.
      if (!piece.starts_with("token=")) {
        if (any) kept += '&';
        kept += piece;
        any = true;
      }
      if (amp == std::string_view::npos) break;
      begin = amp + 1;
    }
    // If all pieces were dropped, the '?' goes too, and the user id below then starts the query
    // with its own '?'.
    if (any) url += "?" + kept;
  }
  if (!user_id.empty()) {
    // Percent-encoded, so an id can never add or change a query parameter.
    url += url.find('?') == std::string::npos ? "?user_id=" : "&user_id=";
    url += percent_encode(user_id);
  }
  return url;
}

namespace stt {
namespace {

// Invalid UTF-8 in a text becomes U+FFFD here; by default the dump would throw.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::optional<std::string> non_empty_string(const nlohmann::json& message, const char* key) {
  auto it = message.find(key);
  // A field of the wrong type, null or an empty string is treated as absent, so optional extras
  // never make a message fail.
  if (it == message.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

long long elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

std::string start_message(const SttContext& context, std::string_view session_id) {
  auto hotwords = nlohmann::json::array();
  for (const auto& h : context.hotwords) hotwords.push_back(hotword::to_json(h));
  nlohmann::json message = {
      {"asr_hints", {{"boosting_table_id", context.boosting_table_id}, {"hotwords", std::move(hotwords)}}},
      {"audio",
       {{"channels", 1}, {"codec", "pcm16"}, {"frame_ms", 40}, {"locale", context.locale}, {"sample_rate", 16000}}},
      {"context",
       {{"host_app_name", context.host_app_name},
        {"host_app_package", context.host_app_package},
        {"scene_hint", context.scene_hint}}},
      {"speech_session_id", session_id},
      {"type", "start"},
  };
  return dump(message);
}

std::string chunk_message(std::span<const std::uint8_t> bytes, std::uint64_t seq, std::string_view session_id) {
  // A braced list of pairs that each begin with a string becomes a JSON object, not an array.
  return dump({{"payload_base64", base64::encode(bytes)},
               {"seq", seq},
               {"speech_session_id", session_id},
               {"type", "audio_chunk"}});
}

std::string stop_message(std::string_view session_id) {
  return dump({{"speech_session_id", session_id}, {"type", "stop"}});
}

nlohmann::json parse_message(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  // Unreadable text becomes null, for which type_of gives an empty type, so the read loops pass
  // over it.
  if (j.is_discarded()) return nullptr;
  return j;
}

// The view points into the message, so the message must outlive it; do not pass a temporary and
// keep the result.
std::string_view type_of(const nlohmann::json& message) {
  if (!message.is_object()) return {};
  auto it = message.find("type");
  if (it == message.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

namespace {

std::string message_or_unknown(const nlohmann::json& message) {
  auto it = message.find("message");
  return it != message.end() && it->is_string() ? it->get<std::string>() : "unknown";
}

// Reads until "ready"; "error" fails, every other message is skipped. The end of the stream, or
// a read error (after which the socket yields nothing), ends the wait.
std::optional<std::string> wait_for_ready(ws::Connection& connection, std::chrono::seconds timeout) {
  // One timer covers the whole wait, so skipped messages do not prolong it.
  connection.arm_timer(timeout);
  for (;;) {
    connection.start_read();
    while (true) {
      // The completed read is checked before the timer, so a "ready" that has already arrived wins
      // over an expiry.
      if (auto r = connection.take_read()) {
        if (r->kind == ws::ReadResult::Kind::Closed || r->kind == ws::ReadResult::Kind::Error)
          return std::string("WS closed before ready");
        if (r->kind == ws::ReadResult::Kind::Text) {
          auto message = parse_message(r->data);
          auto type = type_of(message);
          if (type == "ready") {
            // Stops the timer so that it cannot fire during the upload; later waits arm their own.
            connection.disarm_timer();
            return std::nullopt;
          }
          if (type == "error") return fmt::format("STT error before ready: {}", message_or_unknown(message));
        }
        // Leaves only the inner loop: this message was of no interest, so the outer loop starts
        // the next read.
        break;
      }
      if (connection.timer_fired()) return fmt::format("等待 ready 超时 ({}s)", timeout.count());
      connection.run_one();
    }
  }
}

}  // namespace

// Returns the new session id and hands the open connection out through the last parameter. Opening
// and waiting for "ready" each get the full timeout, so together they may take twice that. The
// service must have said "ready" before the caller sends audio.
Result<std::string, std::string> open_session(std::string_view ws_url, std::string_view user_id,
                                              const SttContext& context, std::chrono::seconds timeout,
                                              std::string_view prefix, Clock::time_point start,
                                              std::unique_ptr<ws::Connection>& connection) {
  auto url = build_ws_url(ws_url, user_id);
  client_log().info("{} 连接语音流: {}", prefix, url);
  auto opened = ws::Connection::open(url, timeout);
  if (!opened) return unexpected(opened.error());
  // Handed over before "start" is sent, so after a later failure the caller still holds the
  // connection and its destruction is up to the caller.
  connection = std::move(*opened);
  client_log().info("{} WebSocket 已连接 ({}ms)", prefix, elapsed_ms(start));

  std::string session_id = new_uuid_v4();
  if (auto error = connection->send_text(start_message(context, session_id)))
    return unexpected(fmt::format("发送 start 失败: {}", *error));
  client_log().debug("{} 发送 start (session={}, scene={}, hotwords={})", prefix,
                     std::string_view(session_id).substr(0, 8), context.scene_hint, context.hotwords.size());

  if (auto error = wait_for_ready(*connection, timeout)) return unexpected(*error);
  client_log().info("{} 收到 ready ({}ms)", prefix, elapsed_ms(start));
  return session_id;
}

// Applies one message to the caller's state. Continue asks for another read, and also covers
// unknown types and unreadable messages. Done and ServerEnded end the reading, but neither judges
// the text: the caller checks whether finals.text is empty. server_message is written only for
// ServerEnded.
Outcome handle_result_message(const nlohmann::json& message, Finals& finals, std::string& server_message,
                              const PartialCallback& on_partial, std::string_view prefix,
                              Clock::time_point start) {
  auto type = type_of(message);
  if (type == "partial") {
    if (auto partial = non_empty_string(message, "text")) {
      // Lengths only: dictation can hold passwords, and logs get shared.
      client_log().debug("{} partial: {} 字", prefix, utf8::char_count(*partial));
      // The text is moved away here, so its length has to be logged first.
      if (on_partial) on_partial(std::move(*partial));
    }
  } else if (type == "final") {
    auto it = message.find("text");
    // Each "final" replaces all three fields rather than adding to them. After "final" with "a",
    // one without a text leaves the text empty, and earlier emotion and gender values are dropped
    // too.
    finals.text = it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
    finals.emotion = non_empty_string(message, "emotion");
    finals.gender = non_empty_string(message, "gender");
    client_log().info("{} final: {} 字", prefix, utf8::char_count(finals.text));
  } else if (type == "done") {
    client_log().info("{} done ({}ms)", prefix, elapsed_ms(start));
    return Outcome::Done;
  } else if (type == "error" || type == "closing") {
    server_message = message_or_unknown(message);
    return Outcome::ServerEnded;
  }
  return Outcome::Continue;
}

SttResult complete(Finals finals, std::string_view prefix, Clock::time_point start) {
  // Logged before the return statement moves the text out.
  client_log().info("{} 完成: {} 字, 总耗时 {}ms", prefix, utf8::char_count(finals.text), elapsed_ms(start));
  return SttResult{std::move(finals.text), std::move(finals.emotion), std::move(finals.gender)};
}

}  // namespace stt
}  // namespace marlune::api::marlune
