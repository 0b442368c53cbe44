/*
 * Trades the client's identity for a speech session with one POST, then checks that the reply
 * holds a non-empty token and address. The exchange is judged in order: transport, status, body,
 * JSON, fields, so the error text names the earliest stage that went wrong. The helpers before it
 * prepare a reply for quoting in that text, and the success log passes the address through the
 * same token-stripping call.
 */
#include "api/marlune.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/client_log.h"
#include "common/http.h"
#include "common/utf8.h"
#include "common/log.h"
#include "common/redact.h"
#include "common/strict_json.h"

namespace marlune::api::marlune {
namespace {

// A reply quoted in an error never carries the session token.
std::string quote_without_token(nlohmann::json value) {
  if (value.is_object()) {
    auto it = value.find("session_token");
    // A token of the wrong type, such as a number or null, is masked as well. An empty string
    // stays as it is, so the error shows that the field came empty.
    if (it != value.end() && !(it->is_string() && it->get_ref<const std::string&>().empty()))
      *it = redact::kMark;
    // The address may carry its own credential as a "token=" query piece.
    auto url = value.find("ws_url");
    if (url != value.end() && url->is_string()) *url = build_ws_url(url->get_ref<const std::string&>(), "");
  }
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A non-2xx body is quoted as it came, unless it is JSON that holds a token.
std::string quote_body(const std::string& body) {
  // With exceptions off, text that is not JSON gives a discarded value, for which is_object() is
  // false, so it falls through to the plain quote.
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_object() && parsed.contains("session_token")) return quote_without_token(std::move(parsed));
  return utf8::lossy(body);
}

bool has_non_empty_string(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return false;
  auto it = v.find(key);
  return it != v.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

spdlog::logger& client_log() { return log::get("marlune_lib::api::marlune"); }

Result<MarLuneSession, std::string> bootstrap(std::string_view server_url, std::string_view app_version,
                                              std::string_view device_id, std::string_view locale,
                                              std::string_view user_id, std::chrono::seconds timeout) {
  nlohmann::json body = {
      {"app_id", "korrimel-macos"},
      {"app_version", app_version},
      {"capabilities", {{"opus", false}, {"sse", true}, {"vad", false}, {"ws", true}}},
      {"device_id", device_id},
      {"installation_id", device_id},
      {"locale", locale},
      {"platform", "darwin"},
      {"timezone", "Asia/Shanghai"},
      {"user_token", ""},
  };
  http::Request request;
  request.url = fmt::format("{}/v1/bootstrap", server_url);
  // The replace handler swaps invalid UTF-8 for U+FFFD; the default handler would throw on it.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.total_timeout = http::bounded_timeout(timeout);
  if (!user_id.empty()) request.headers.push_back({"X-User-Id", std::string(user_id)});

  client_log().info("[Bootstrap] POST {}", request.url);
  auto response = http::send(request);
  if (!response) {
    if (response.error().stage == http::Stage::Create) return unexpected(response.error().message);
    return unexpected(fmt::format("Bootstrap request failed: {}", response.error().message));
  }
  // The status is tested before read_error: a 500 whose body broke off is still reported as HTTP
  // 500, with nothing quoted.
  if (response->status < 200 || response->status > 299) {
    std::string quoted = response->read_error ? std::string() : quote_body(response->body);
    return unexpected(fmt::format("Bootstrap failed: HTTP {} - {}", response->status, quoted));
  }
  if (response->read_error)
    return unexpected(fmt::format("Bootstrap response parse error: {}", *response->read_error));

  // The reader's errors name the position, never the input.
  auto parsed = json::parse(response->body);
  if (!parsed) return unexpected(fmt::format("Bootstrap response parse error: {}", parsed.error().text()));
  nlohmann::json value = json::to_nlohmann(*parsed);
  // A reply that is not an object, such as [], fails here too. Both checks must come before the
  // session is built, because get<std::string>() throws on any other type and MarLuneSession
  // promises non-empty texts.
  if (!has_non_empty_string(value, "session_token"))
    return unexpected(fmt::format("Bootstrap returned empty session_token: {}", quote_without_token(value)));
  if (!has_non_empty_string(value, "ws_url"))
    return unexpected(fmt::format("Bootstrap returned empty ws_url: {}", quote_without_token(value)));

  MarLuneSession session{value["session_token"].get<std::string>(), value["ws_url"].get<std::string>()};
  client_log().info("[MarLune] Bootstrap OK, token={}..., ws_url={}", utf8::prefix(session.session_token, 8),
                    build_ws_url(session.ws_url, ""));
  return session;
}

}  // namespace marlune::api::marlune
