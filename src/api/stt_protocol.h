#pragma once

// The speech-to-text WebSocket protocol shared by the streaming and the batch use: the client's
// three messages, the opening with "start" and the wait for "ready", and the handling of the
// server's result messages.

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/marlune.h"
#include "api/ws_connection.h"

namespace marlune::api::marlune::stt {

using Clock = std::chrono::steady_clock;

long long elapsed_ms(Clock::time_point since);

std::string start_message(const SttContext& context, std::string_view session_id);
std::string chunk_message(std::span<const std::uint8_t> bytes, std::uint64_t seq, std::string_view session_id);
std::string stop_message(std::string_view session_id);

// A text message as JSON; invalid JSON reads as null.
nlohmann::json parse_message(std::string_view text);
// The message's `type` when it is a string, else empty.
std::string_view type_of(const nlohmann::json& message);

// Connects to the address derived from `ws_url` into `connection`, sends "start" and waits for
// "ready", each step within `timeout`. `prefix` is the log prefix ("[MarLune Stream]" or
// "[MarLune STT]"). The speech session id, or the failure texts of the protocol.
Result<std::string, std::string> open_session(std::string_view ws_url, std::string_view user_id,
                                              const SttContext& context, std::chrono::seconds timeout,
                                              std::string_view prefix, Clock::time_point start,
                                              std::unique_ptr<ws::Connection>& connection);

// What the last "final" message said.
struct Finals {
  std::string text;
  std::optional<std::string> emotion;
  std::optional<std::string> gender;
};

enum class Outcome { Continue, Done, ServerEnded };

// Handles one server message after "ready": partials go to `on_partial`, finals replace
// `finals`; "done", "error" and "closing" end the wait (`server_message` gets their message).
Outcome handle_result_message(const nlohmann::json& message, Finals& finals, std::string& server_message,
                              const PartialCallback& on_partial, std::string_view prefix,
                              Clock::time_point start);

// Logs the completion line and builds the result of a non-empty final text.
SttResult complete(Finals finals, std::string_view prefix, Clock::time_point start);

}  // namespace marlune::api::marlune::stt
