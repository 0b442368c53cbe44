/*
 * Posts a transcript for polishing and assembles the answer from the event stream that comes back.
 * Received bytes go to an EventStream, which cuts them into lines, passes each delta to the caller
 * at once and remembers the final or error event. Under a non-2xx status the bytes are gathered as
 * an error body instead. Once the transfer has ended without a transport error and with a 2xx
 * status, outcome() settles the result.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/client_log.h"
#include "common/http.h"
#include "api/marlune.h"
#include "common/redact.h"
#include "common/utf8.h"
#include "common/uuid.h"

namespace marlune::api::marlune {
namespace {

// The event stream as it is read: whole lines only, each decoded as UTF-8 on its own, so a
// character split between two reads arrives whole.
class EventStream {
 public:
  // Keeps a reference, so the callback must outlive this object; rewrite_stream's own parameter
  // does.
  explicit EventStream(const DeltaCallback& on_delta) : on_delta_(on_delta) {}

  // False once "done" came: nothing after it is looked at.
  bool feed(std::string_view bytes) {
    // Bytes wait here until their newline arrives. If "data: {" and then "}\nda" come in, the
    // first call takes no line; the second takes "data: {}" and leaves "da" for the next read.
    pending_.append(bytes);
    std::size_t begin = 0;
    for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n', begin)) {
      auto line = utf8::lossy(std::string_view(pending_).substr(begin, end - begin));
      begin = end + 1;
      take_line(utf8::trim(line));
      if (done_) return false;
    }
    // Consumed lines are cut off once after the loop, so the offsets stay valid while it runs.
    pending_.erase(0, begin);
    return true;
  }

  // The result or the failure text, once the stream is over.
  Result<std::string, std::string> outcome() const {
    // An error event outranks any text received, even a final one. Deltas already handed to the
    // callback are not taken back, so a caller may have shown text for a call that fails.
    if (error_) return unexpected(fmt::format("润色服务错误: {}", *error_));
    // The final text is used untrimmed in place of the deltas; the joined deltas, trimmed, serve
    // only when no final text is held.
    std::string result = final_ ? *final_ : std::string(utf8::trim(deltas_));
    if (result.empty()) return unexpected(std::string("润色结果为空"));
    return result;
  }

 private:
  void take_line(std::string_view line) {
    // Each data line is handled as a complete event of its own. Blank lines, comments and other
    // event-stream fields are skipped.
    if (!line.starts_with("data:")) return;
    auto payload = utf8::trim(line.substr(5));
    // "[DONE]" is skipped like an empty payload; what stops the reading is an event of type
    // "done".
    if (payload.empty() || payload == "[DONE]") return;
    auto event = nlohmann::json::parse(payload, nullptr, false);
    // A malformed event is dropped and the stream goes on.
    if (event.is_discarded() || !event.is_object()) return;
    auto type = event.find("type");
    if (type == event.end() || !type->is_string()) return;
    const auto& kind = type->get_ref<const std::string&>();
    auto text = event.find("text");
    bool has_text = text != event.end() && text->is_string();
    if (kind == "delta") {
      if (has_text && !text->get_ref<const std::string&>().empty()) {
        const auto& delta = text->get_ref<const std::string&>();
        deltas_ += delta;
        if (on_delta_) on_delta_(delta);
      }
    } else if (kind == "final") {
      // The latest final event counts. One without text clears an earlier one, which brings the
      // joined deltas back into use.
      if (has_text && !text->get_ref<const std::string&>().empty()) final_ = text->get<std::string>();
      else final_.reset();
    } else if (kind == "error") {
      error_ = has_text ? text->get<std::string>() : std::string("润色服务错误");
    } else if (kind == "done") {
      done_ = true;
    }
  }

  const DeltaCallback& on_delta_;
  std::string pending_;
  std::string deltas_;
  std::optional<std::string> final_;
  std::optional<std::string> error_;
  bool done_ = false;
};

}  // namespace

Result<std::string, std::string> rewrite_stream(std::string_view server_url, std::string_view session_token,
                                                std::string_view transcript, std::string_view scene,
                                                std::string_view locale, const std::vector<std::string>& history,
                                                std::string_view user_id, std::chrono::seconds timeout,
                                                DeltaCallback on_delta) {
  std::string request_id = new_uuid_v4();
  nlohmann::json body = {
      {"client_hints", {{"app_scene_by_classifier", scene}, {"prompt_profile", "default"}}},
      {"context",
       {{"history", history},
        {"host_app_package", ""},
        {"locale", locale},
        {"scene_hint", scene},
        {"selected_text", ""}}},
      {"mode", "polish"},
      {"request_id", request_id},
      {"session_token", session_token},
      {"style", {{"formality", "medium"}, {"length", "same"}, {"tone", "natural"}}},
      {"text", transcript},
  };
  http::Request request;
  request.url = fmt::format("{}/v1/rewrite", server_url);
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.total_timeout = http::bounded_timeout(timeout) + std::chrono::seconds(10);
  if (!user_id.empty()) request.headers.push_back({"X-User-Id", std::string(user_id)});

  // Zero until the status handler runs, and ok() is false for zero, so bytes count as events only
  // after a 2xx status.
  long status = 0;
  std::string error_body;
  EventStream events(on_delta);
  auto ok = [&] { return status >= 200 && status <= 299; };
  http::StreamHandlers handlers{
      [&](long s) { status = s; },
      [&](std::string_view bytes) {
        if (!ok()) {
          error_body.append(bytes);
          return true;
        }
        return events.feed(bytes);
      },
  };
  auto sent = http::send_stream(request, handlers);
  if (!sent) {
    const auto& e = sent.error();
    if (e.stage == http::Stage::Create) return unexpected(e.message);
    if (e.stage == http::Stage::Send) return unexpected(fmt::format("润色请求失败: {}", e.message));
    // A body that broke off counts as empty.
    if (!ok()) return unexpected(fmt::format("润色请求失败: HTTP {} - ", status));
    return unexpected(fmt::format("读取润色响应失败: {}", e.message));
  }
  status = *sent;
  if (!ok()) {
    // The token is removed from the raw bytes first, and only then is the text made valid UTF-8.
    auto quoted = utf8::lossy(redact::without_secret(std::move(error_body), session_token));
    return unexpected(fmt::format("润色请求失败: HTTP {} - {}", status, quoted));
  }

  auto result = events.outcome();
  if (result)
    client_log().info("[MarLune Rewrite] done: {} chars, requestId={}", utf8::char_count(*result), request_id);
  return result;
}

}  // namespace marlune::api::marlune
