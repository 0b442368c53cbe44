/*
 * Sends HTTP requests through libcurl and streams the answer to handlers. global_init must have
 * succeeded first. send_stream then builds one easy handle per request, and perform drives it
 * while curl calls on_header, on_body and on_progress on the same thread; these share a Transfer
 * on the caller's stack. The thread's stop token can end the exchange at any point. Errors carry a
 * stage, Send before the response head has been seen and Read after it, and send relies on that to
 * keep a partly read response.
 */
#include "common/http.h"

#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <stop_token>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/log.h"
#include "common/stop_scope.h"

namespace marlune::http {
namespace {
// A CR or LF inside a header would end its line and start another one, so send_stream refuses such
// values.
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

// Stays false when curl's set-up failed, so later requests are refused instead of running on a
// half-ready library.
std::atomic<bool> g_initialised{false};

// Ends the transfer once the thread's work is asked to stop (a quit): nobody waits on the peer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

struct MultiCleanup {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using MultiPtr = std::unique_ptr<CURLM, MultiCleanup>;

// curl_easy_perform, with a wait that a stop request wakes at once.
CURLcode perform(CURL* c, const std::stop_token& stop) {
  // Uses the multi interface for a single transfer because its poll can be woken from another
  // thread, which curl_easy_perform does not offer.
  MultiPtr multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), c) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  {
    // Lives in an inner scope so that it is unregistered before the multi handle is freed;
    // otherwise a late stop request could wake a dead handle.
    std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
    for (int running = 1; running > 0;) {
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) break;
      // A stop that arrives after this check is not lost: curl remembers the wake-up and the next
      // poll returns at once.
      if (stop.stop_requested()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      // Woken by the socket, curl's own time-outs (it caps the wait), or a stop request.
      if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
    }
  }
  if (result == CURLE_OK) {
    int left = 0;
    // The multi calls report only their own health; the outcome of the transfer itself, such as a
    // failed connection, comes in this message.
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) result = msg->data.result;
    }
  }
  curl_multi_remove_handle(multi.get(), c);
  return result;
}

// What the callbacks learn about one request. send_stream reads the flags afterwards to tell why
// curl stopped: stopped means the handler had enough, too_large means the limit was hit.
// body_bytes stays at or below max_body.
struct Transfer {
  CURL* curl = nullptr;
  const StreamHandlers* handlers = nullptr;
  bool head_done = false;
  bool stopped = false;
  std::size_t max_body = 0;
  std::size_t body_bytes = 0;
  bool too_large = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  try {
    // A status line opens a new head, as when an interim 1xx answer is followed by the final one.
    if (line.starts_with("HTTP/")) {
      t->head_done = false;
    } else if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
      // The blank line ends a head. Interim answers below 200 are passed over, and head_done keeps
      // on_head from running twice for one head.
      if (status >= 200 && !t->head_done) {
        t->head_done = true;
        if (t->handlers->on_head) t->handlers->on_head(status);
      }
    }
  } catch (const std::exception& e) {
    log::get("marlune_lib::http").error("HTTP header handler failed: {}", e.what());
    // Exceptions must not pass through curl's C code. A count other than the one offered makes
    // curl fail the transfer with a write error.
    return 0;
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Subtracting instead of adding avoids overflow, and body_bytes never exceeds max_body. With a
  // limit of 10 and 8 bytes taken, a piece of 2 passes and one of 3 is refused whole.
  if (n > t->max_body - t->body_bytes) {
    t->too_large = true;
    log::get("marlune_lib::http").warn("HTTP response body over {} bytes; the request is abandoned", t->max_body);
    return 0;
  }
  t->body_bytes += n;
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

void global_init() {
  static std::once_flag once;
  // Runs once even when it fails, as the lambda returns normally; a second call does not try
  // again.
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) g_initialised.store(true);
    else log::get("marlune_lib::http").error("HTTP client set-up failed");
  });
}

// Returns the status whatever its value, so a 404 is a success here; errors mean that the exchange
// itself failed. Blocks until the transfer ends, with the handlers running on the calling thread.
Result<long, Error> send_stream(const Request& request, const StreamHandlers& handlers) {
  // Setting curl up here, on whichever worker sends first, would race every other thread.
  if (!g_initialised.load()) {
    log::get("marlune_lib::http").error("HTTP request made before the client was set up; not sent");
    return unexpected(Error{Stage::Create, "the HTTP client is not set up"});
  }
  CurlPtr curl(curl_easy_init());
  if (!curl) return unexpected(Error{Stage::Create, curl_easy_strerror(CURLE_FAILED_INIT)});

  SlistPtr headers;
  if (request.method == Method::Post) {
    // Without a type, an empty "Content-Type:" keeps curl from adding its form type to a POST.
    const std::string type_line =
        request.content_type ? "Content-Type: " + *request.content_type : std::string("Content-Type:");
    if (request.content_type && has_line_break(*request.content_type))
      return unexpected(Error{Stage::Send, "header Content-Type holds a line break"});
    headers.reset(curl_slist_append(nullptr, type_line.c_str()));
    // A body over 1 KiB would otherwise wait for "100 Continue" first.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
  }
  for (const auto& h : request.headers) {
    if (has_line_break(h.name) || has_line_break(h.value))
      return unexpected(Error{Stage::Send, fmt::format("header {} holds a line break", h.name)});
    // release() is needed because curl returns the same list head after appending; a plain reset
    // would free the list it had just stored.
    headers.reset(curl_slist_append(headers.release(), (h.name + ": " + h.value).c_str()));
  }

  Transfer t{curl.get(), &handlers};
  t.max_body = request.max_body_bytes;
  char error_text[CURL_ERROR_SIZE] = {};
  // Clamped to what curl's long can hold: 0 or less becomes 1 ms, and anything above LONG_MAX
  // becomes LONG_MAX.
  auto ms = request.total_timeout.count();
  // Zero would mean "no limit" to curl; every call here has one.
  long timeout_ms = ms <= 0 ? 1 : ms > LONG_MAX ? LONG_MAX : static_cast<long>(ms);

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  if (request.method == Method::Get) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The explicit size lets the body hold NUL bytes. curl does not copy the body, so the request
    // must stay unchanged until perform returns.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  if (request.connect_timeout) {
    auto cms = request.connect_timeout->count();
    // At least 1 ms here too, since curl reads 0 as its own default connect time-out.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, cms <= 0 ? 1L : cms > LONG_MAX ? LONG_MAX : static_cast<long>(cms));
  }
  // Keeps curl from using signals for time-outs, which affect the whole process and do not suit
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Other schemes that curl may support, such as file, are refused.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 requires the certificate to match the host name, on top of the chain check above.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  const std::stop_token stop = current_stop_token();
  // Asked to stop before anything was sent, so no connection is opened.
  if (stop.stop_requested()) return unexpected(Error{Stage::Send, "cancelled"});
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  // curl keeps only the address; stop is a local that outlives the transfer.
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stop);

  CURLcode rc = perform(c, stop);
  // Both ways of stopping end here, on_progress returning 1 and the check in perform's loop.
  if (rc == CURLE_ABORTED_BY_CALLBACK) return unexpected(Error{t.head_done ? Stage::Read : Stage::Send, "cancelled"});
  // A handler that returned false ended the transfer on purpose, so the write error counts as
  // success. An exceeded limit or a handler's exception leaves stopped false and remains an error.
  if (rc == CURLE_WRITE_ERROR && t.stopped) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    // The size limit is named first because curl would only speak of a failed write; its detailed
    // text comes next, and the general one for the code last.
    std::string message = t.too_large ? fmt::format("response body larger than {} bytes", t.max_body)
                          : error_text[0] != '\0' ? error_text
                                                   : curl_easy_strerror(rc);
    return unexpected(Error{t.head_done ? Stage::Read : Stage::Send, std::move(message)});
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Gives the handler its status even if the transfer ended well without on_header having reported
  // a head.
  if (!t.head_done && handlers.on_head) handlers.on_head(status);
  return status;
}

// Collects the body in memory, up to the request's limit. A failure after the head still yields a
// Response: if the connection breaks after 5 of 10 bytes of a 200, it has status 200, those 5
// bytes and read_error set. Callers must therefore check read_error before they take the body as
// complete.
Result<Response, Error> send(const Request& request) {
  Response response;
  StreamHandlers handlers{
      [&](long status) { response.status = status; },
      [&](std::string_view bytes) {
        response.body.append(bytes);
        return true;
      },
  };
  auto r = send_stream(request, handlers);
  if (!r) {
    // Nothing of the response has arrived at the other stages, so there is only the error to
    // return.
    if (r.error().stage != Stage::Read) return unexpected(r.error());
    response.read_error = r.error().message;
  } else {
    response.status = *r;
  }
  return response;
}

// Puts the code and its phrase together, as in "404 Not Found"; a code outside the table gives the
// bare number, so 418 becomes "418".
std::string status_text(long status) {
  std::string_view phrase;
  switch (status) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    default: break;
  }
  return phrase.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, phrase);
}

}  // namespace marlune::http
