#pragma once

// Blocking HTTP requests over libcurl, one client per call: proxies from the environment
// (http_proxy, https_proxy, no_proxy), the system's CA trust with peer and host-name checks,
// a total time-out, and no header value that could break the header block.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace marlune::http {

struct Header {
  std::string name;
  std::string value;
};

enum class Method { Post, Get };

// More than any answer of the services this program talks to.
inline constexpr std::size_t kDefaultMaxBodyBytes = 4 * 1024 * 1024;

struct Request {
  std::string url;
  Method method = Method::Post;
  std::string body;  // a GET sends none
  // A POST body's Content-Type header; none sends no Content-Type at all. A GET sends none.
  std::optional<std::string> content_type = "application/json";
  std::vector<Header> headers;  // added after Content-Type
  std::chrono::milliseconds total_timeout{30'000};
  // Unset: the client's default.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // A response body larger than this fails the request (at Stage::Read), so no answer can take
  // memory without end.
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
};

enum class Stage {
  Create,  // the client could not be made
  Send,    // nothing arrived: connection, TLS, time-out before the response head
  Read,    // the head arrived, the body did not come whole
};

struct Error {
  Stage stage;
  std::string message;  // the client library's text
};

struct StreamHandlers {
  // Called once the final response head is in, with its status.
  std::function<void(long status)> on_head;
  // Called per received piece of the body; false stops the transfer without an error.
  std::function<bool(std::string_view bytes)> on_body;
};

// Main thread, before any other thread exists (curl's global set-up is not thread-safe): once
// per process, before the first request. A request without it fails at Stage::Create.
void global_init();

// A time-out in seconds as the settings give it, bounded so no clock arithmetic overflows.
inline std::chrono::milliseconds bounded_timeout(std::chrono::seconds timeout) {
  constexpr std::chrono::seconds kYear{365LL * 24 * 3600};
  return timeout > kYear ? kYear : timeout;
}

// Sends `request.method` and hands the answer over as it comes. Any worker thread; blocks up to the
// request's time-out. The status, or where it failed.
Result<long, Error> send_stream(const Request& request, const StreamHandlers& handlers);

struct Response {
  long status = 0;
  std::string body;
  std::optional<std::string> read_error;  // the head came but the body broke off
};

// Sends `request.method`. Any worker thread; blocks up to the request's time-out. Fails only at
// Create or Send.
Result<Response, Error> send(const Request& request);

// A status as the HTTP layer shows it: "401 Unauthorized"; the bare code when it has no standard
// reason phrase. Pure.
std::string status_text(long status);

}  // namespace marlune::http
