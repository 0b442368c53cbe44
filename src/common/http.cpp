#include "common/http.h"

#include <climits>
#include <string>
#include <utility>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/log.h"

namespace marlune::http {
namespace {
bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }
}  // namespace

namespace {

struct CurlCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlCleanup>;

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* curl = nullptr;
  const StreamHandlers* handlers = nullptr;
  bool head_done = false;
  bool stopped = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  try {
    if (line.starts_with("HTTP/")) {
      t->head_done = false;
    } else if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200 && !t->head_done) {
        t->head_done = true;
        if (t->handlers->on_head) t->handlers->on_head(status);
      }
    }
  } catch (const std::exception& e) {
    log::get("marlune_lib::http").error("HTTP header handler failed: {}", e.what());
    return 0;
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  try {
    if (t->handlers->on_body && !t->handlers->on_body(std::string_view(data, size * count))) {
      t->stopped = true;
      return 0;
    }
  } catch (const std::exception& e) {
    log::get("marlune_lib::http").error("HTTP body handler failed: {}", e.what());
    return 0;
  }
  return size * count;
}

}  // namespace

Result<long, Error> post_stream(const Request& request, const StreamHandlers& handlers) {
  global_init();
  CurlPtr curl(curl_easy_init());
  if (!curl) return unexpected(Error{Stage::Create, curl_easy_strerror(CURLE_FAILED_INIT)});

  const bool post = request.method == Method::Post;
  SlistPtr headers;
  if (post) {
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    // A body over 1 KiB would otherwise wait for "100 Continue" first.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
  }
  for (const auto& h : request.headers) {
    if (has_line_break(h.name) || has_line_break(h.value))
      return unexpected(Error{Stage::Send, fmt::format("header {} holds a line break", h.name)});
    headers.reset(curl_slist_append(headers.release(), (h.name + ": " + h.value).c_str()));
  }

  Transfer t{curl.get(), &handlers};
  char error_text[CURL_ERROR_SIZE] = {};
  auto ms = request.total_timeout.count();
  // Zero would mean "no limit" to curl; every call here has one.
  long timeout_ms = ms <= 0 ? 1 : ms > LONG_MAX ? LONG_MAX : static_cast<long>(ms);

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  if (post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_WRITE_ERROR && t.stopped) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    std::string message = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    return unexpected(Error{t.head_done ? Stage::Read : Stage::Send, std::move(message)});
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (!t.head_done && handlers.on_head) handlers.on_head(status);
  return status;
}

Result<Response, Error> post(const Request& request) {
  Request as_post = request;
  as_post.method = Method::Post;
  return send(as_post);
}

Result<Response, Error> send(const Request& request) {
  Response response;
  StreamHandlers handlers{
      [&](long status) { response.status = status; },
      [&](std::string_view bytes) {
        response.body.append(bytes);
        return true;
      },
  };
  auto r = post_stream(request, handlers);
  if (!r) {
    if (r.error().stage != Stage::Read) return unexpected(r.error());
    response.read_error = r.error().message;
  } else {
    response.status = *r;
  }
  return response;
}

std::string status_text(long status) {
  static constexpr std::pair<long, std::string_view> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons)
    if (code == status) return fmt::format("{} {}", status, reason);
  return std::to_string(status);
}

}  // namespace marlune::http
