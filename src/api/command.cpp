// The command request of command mode: one POST, the instruction and the selection in its body.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/client_log.h"
#include "api/marlune.h"
#include "common/utf8.h"
#include "common/redact.h"
#include "common/http.h"
#include "common/strict_json.h"
#include "common/uuid.h"

namespace marlune::api::marlune {

// Sends the instruction and selection in one blocking exchange and picks result.text out of the
// reply. A missing, non-string or empty text is a failure, while a missing intent is not. Each
// failure comes back as a text, with the service's reply quoted where there is one to show.
Result<CommandResponse, std::string> command(std::string_view server_url, std::string_view session_token,
                                             std::string_view spoken_text, std::string_view selected_text,
                                             std::string_view scene_hint, std::string_view locale,
                                             const std::vector<std::string>& history, std::string_view user_id,
                                             std::chrono::seconds timeout) {
  // Fresh for each call and repeated in the success log, which ties that log line to the request.
  const std::string request_id = new_uuid_v4();
  const nlohmann::json body = {
      {"client_hints", {{"local_confidence", 0.0}}},
      {"context", {{"history", history}, {"host_app_package", ""}, {"locale", locale}, {"scene_hint", scene_hint}}},
      {"request_id", request_id},
      {"selected_text", selected_text},
      {"session_token", session_token},
      {"spoken_text", spoken_text},
  };
  http::Request request;
  request.url = fmt::format("{}/v1/command", server_url);
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.total_timeout = http::bounded_timeout(timeout);
  if (!user_id.empty()) request.headers.push_back({"X-User-Id", std::string(user_id)});

  auto response = http::send(request);
  if (!response) {
    // A failure at the Create stage is passed on as it stands; later transport failures get the
    // request prefix.
    if (response.error().stage == http::Stage::Create) return unexpected(response.error().message);
    return unexpected(fmt::format("命令请求失败: {}", response.error().message));
  }
  // A reply that echoes the request never carries the session token into the message.
  auto quoted = [&](std::string text) { return utf8::lossy(redact::without_secret(std::move(text), session_token)); };
  // The status decides first, so a broken body under a failing status gives the HTTP error with an
  // empty quote. Under a 2xx status the same break is a parse failure.
  if (response->status < 200 || response->status > 299) {
    const std::string text = response->read_error ? std::string() : quoted(response->body);
    return unexpected(fmt::format("命令请求失败: HTTP {} - {}", response->status, text));
  }
  if (response->read_error) return unexpected(fmt::format("命令响应解析失败: {}", *response->read_error));
  // The reader's errors name the position, never the input.
  auto parsed = json::parse(response->body);
  if (!parsed) return unexpected(fmt::format("命令响应解析失败: {}", parsed.error().text()));
  const nlohmann::json value = json::to_nlohmann(*parsed);

  // Points into value rather than copying, so value must stay alive and unchanged until the text
  // is copied into the result.
  const nlohmann::json* text = nullptr;
  if (value.is_object()) {
    if (auto result = value.find("result"); result != value.end() && result->is_object()) {
      if (auto t = result->find("text"); t != result->end() && t->is_string() && !t->get_ref<const std::string&>().empty())
        text = &*t;
    }
  }
  if (!text) {
    return unexpected(
        fmt::format("命令结果为空: {}", quoted(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))));
  }
  std::optional<std::string> intent;
  // A text was found, so value is an object here. contains() has to come first: operator[] on a
  // const object with a missing key is undefined behaviour.
  if (value.contains("resolved_intent") && value["resolved_intent"].is_object()) {
    const auto& resolved = value["resolved_intent"];
    // A name that is absent or not a string leaves the intent empty and the command still
    // succeeds.
    if (auto name = resolved.find("name"); name != resolved.end() && name->is_string()) intent = name->get<std::string>();
  }
  CommandResponse out{text->get<std::string>(), std::move(intent)};
  client_log().info("[MarLune Command] done: {} chars, intent={}, requestId={}", out.text.size(),
                    out.intent ? fmt::format("Some(\"{}\")", *out.intent) : std::string("None"), request_id);
  return out;
}

}  // namespace marlune::api::marlune
