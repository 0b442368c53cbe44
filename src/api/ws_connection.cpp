/*
 * Runs one WebSocket on a private event loop that makes progress only while a caller is inside
 * open, send_text, run_one or the destructor. Each asynchronous step leaves its outcome in a local
 * or in Impl, and the waiting call runs the loop until it appears. send_text runs the same loop,
 * so a read or timer started earlier may complete during a send; its result stays in Impl until
 * take_read or timer_fired asks for it. Time-outs and stop requests end a wait by closing the
 * socket, which makes the pending operations complete with an error.
 */
#include "api/ws_connection.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <stop_token>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>

#include "api/client_log.h"
#include "api/ws_stream.h"
#include "common/stop_scope.h"

namespace marlune::api::marlune::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Longer waits are cut to this, so no clock arithmetic overflows.
constexpr std::chrono::hours kLongest{24 * 365};

}  // namespace

struct Connection::Impl {
  asio::io_context ioc;
  // Keeps run_one blocking while nothing is pending. Without it the loop would stop for lack of
  // work and run_one would return at once, turning each wait into a spin.
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ioc);
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::unique_ptr<Stream> stream;
  asio::steady_timer timer{ioc};
  unsigned timer_generation = 0;
  bool fired = false;
  beast::flat_buffer buffer;
  bool reading = false;
  std::optional<ReadResult> read_result;
  // A send that takes longer meets a peer that no longer reads: the socket is dropped.
  std::chrono::steady_clock::duration send_limit = kLongest;

  // `done` is set by a handler on this loop, so the wait ends only if that handler runs.
  // Cancelling must therefore complete the operation with an error, as closing the socket does.
  void run_until(const bool& done) {
    while (!done) ioc.run_one();
  }

  // Errors are ignored, so it may be called again on a socket that is closed or was never
  // connected.
  void drop_socket() {
    error_code ignored;
    if (stream) {
      stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream->socket().close(ignored);
    }
  }

  // Set on the loop's own thread once the work's stop was requested: the socket is gone.
  bool cancelled = false;
  // Last, so that it goes first: a stop request arriving meanwhile finds the loop still there.
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_stop;

  // The callback runs on the thread that requests the stop, or right here if the stop was
  // requested before. Posting moves the work to the loop's thread, so `cancelled` and the socket
  // need no lock.
  void cancel_on(std::stop_token token) {
    on_stop = std::make_unique<std::stop_callback<std::function<void()>>>(std::move(token), [this] {
      asio::post(ioc, [this] {
        cancelled = true;
        drop_socket();
      });
    });
  }
};

Result<Endpoint, std::string> parse_endpoint(std::string_view url) {
  Endpoint e;
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return unexpected(std::string("not a WebSocket address"));
  std::string scheme(url.substr(0, scheme_end));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "wss") e.tls = true;
  else if (scheme != "ws") return unexpected(fmt::format("unsupported URL scheme {}", scheme));
  auto rest = url.substr(scheme_end + 3);
  auto authority_end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, authority_end);
  // substr throws when its start lies past the end, so an address that ends with the authority
  // takes the empty view instead.
  auto tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // User information is dropped and does not reach the endpoint.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view port;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return unexpected(std::string("invalid host"));
    e.host = std::string(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (after.starts_with(":")) port = after.substr(1);
    else if (!after.empty()) return unexpected(std::string("invalid host"));
  } else {
    auto colon = authority.rfind(':');
    // Without a colon the length is npos, which takes the whole authority as the host.
    e.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (e.host.empty()) return unexpected(std::string("empty host"));
  if (!port.empty() && port.find_first_not_of("0123456789") != std::string_view::npos)
    return unexpected(std::string("invalid port number"));
  e.port = port.empty() ? (e.tls ? "443" : "80") : std::string(port);
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  e.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  return e;
}

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  // No closing handshake: the socket just goes.
  impl_->drop_socket();
  impl_->timer.cancel();
  // The aborted reads and waits finish while what they touch still exists.
  impl_->ioc.restart();
  // Polling runs what is ready and returns; run() would block for good, because the work guard is
  // still held.
  impl_->ioc.poll();
}

// Takes lookup, TCP connect, TLS and upgrade in turn, with one `limit` timer over their sum rather
// than one for each. The handlers capture locals by reference, so the returns after the timer has
// started first cancel it and poll the loop.
Result<std::unique_ptr<Connection>, std::string> Connection::open(std::string_view url,
                                                                 std::chrono::seconds timeout) {
  auto failed = [](const std::string& why) { return unexpected(fmt::format("WS 连接失败: {}", why)); };
  auto endpoint = parse_endpoint(url);
  if (!endpoint) return failed(endpoint.error());

  auto impl = std::make_unique<Impl>();
  if (current_stop_token().stop_requested()) return failed("cancelled");
  impl->send_limit = std::min<std::chrono::steady_clock::duration>(timeout, kLongest);
  if (endpoint->tls) {
    error_code ec;
    impl->tls.set_default_verify_paths(ec);
    if (ec) return failed(ec.message());
    // Set before tls_stream runs, because an SSL object takes over the verify mode of its context
    // when it is created.
    impl->tls.set_verify_mode(asio::ssl::verify_peer);
    auto s = tls_stream(impl->ioc, impl->tls, endpoint->host);
    if (!s) return failed(s.error());
    impl->stream = std::move(*s);
  } else {
    impl->stream = plain_stream(impl->ioc);
  }

  // A quit drops the socket; every wait below and on the connection then ends.
  impl->cancel_on(current_stop_token());
  tcp::resolver resolver(impl->ioc);
  bool timed_out = false;
  asio::steady_timer limit(impl->ioc);
  limit.expires_after(std::min<std::chrono::steady_clock::duration>(timeout, kLongest));
  limit.async_wait([&](error_code ec) {
    // A cancelled wait arrives here with an error and must not count as a time-out.
    if (ec) return;
    timed_out = true;
    // Closing the socket does not end a lookup, so the resolver is cancelled by itself.
    resolver.cancel();
    impl->drop_socket();
  });
  // The flags come before `ec`: a time-out or a stop closes the socket, and the step then reports
  // a mere abort that would hide the cause. They also fail a step that succeeded just as the limit
  // expired.
  auto step_failed = [&](error_code ec) -> std::optional<std::string> {
    if (timed_out) return fmt::format("WS 连接超时 ({}s)", timeout.count());
    if (impl->cancelled) return std::string("WS 连接失败: cancelled");
    if (ec) return fmt::format("WS 连接失败: {}", ec.message());
    return std::nullopt;
  };
  auto finish = [&](std::string message) {
    limit.cancel();
    impl->drop_socket();
    // Let the cancelled handlers run while what they touch still exists.
    impl->ioc.restart();
    impl->ioc.poll();
    return unexpected(std::move(message));
  };

  bool done = false;
  error_code ec;
  tcp::resolver::results_type addresses;
  resolver.async_resolve(endpoint->host, endpoint->port, [&](error_code e, tcp::resolver::results_type r) {
    ec = e;
    addresses = std::move(r);
    done = true;
  });
  impl->run_until(done);
  if (auto m = step_failed(ec)) return finish(*m);

  done = false;
  asio::async_connect(impl->stream->socket(), addresses, [&](error_code e, const tcp::endpoint&) {
    ec = e;
    done = true;
  });
  impl->run_until(done);
  if (auto m = step_failed(ec)) return finish(*m);
  // Small messages go out at once: "stop" after the last chunk must not wait for an ACK.
  error_code nodelay_ignored;
  impl->stream->socket().set_option(tcp::no_delay(true), nodelay_ignored);

  done = false;
  impl->stream->async_tls_handshake([&](error_code e) {
    ec = e;
    done = true;
  });
  impl->run_until(done);
  if (auto m = step_failed(ec)) return finish(*m);

  bool default_port = endpoint->port == (endpoint->tls ? "443" : "80");
  // The brackets that parse_endpoint removed return for an IPv6 host, and only an unusual port is
  // named: "::1" with port 8443 gives "[::1]:8443".
  std::string host = endpoint->host.find(':') != std::string::npos ? "[" + endpoint->host + "]" : endpoint->host;
  if (!default_port) host += ":" + endpoint->port;
  done = false;
  impl->stream->async_ws_handshake(host, endpoint->target, [&](error_code e) {
    ec = e;
    done = true;
  });
  impl->run_until(done);
  if (auto m = step_failed(ec)) return finish(*m);

  // The timer's handler refers to locals of this function, so it has to run now and not in the
  // first run_one of the new connection.
  limit.cancel();
  impl->ioc.restart();
  impl->ioc.poll();
  return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

// Returns only after the write's handler has run, so `message` and the locals it refers to outlive
// the operation. A read that completes meanwhile waits in `read_result`.
std::optional<std::string> Connection::send_text(const std::string& message) {
  bool done = false;
  error_code ec;
  // Shared with the timer's handler, which may run after this call has returned.
  struct Watch {
    bool finished = false;
    bool timed_out = false;
  };
  auto watch = std::make_shared<Watch>();
  asio::steady_timer limit(impl_->ioc);
  limit.expires_after(impl_->send_limit);
  limit.async_wait([impl = impl_.get(), watch](error_code e) {
    // The timer may expire just as the write ends. Its handler is then queued without an error,
    // too late for cancel, and `finished` keeps it from closing a working socket.
    if (e || watch->finished) return;
    watch->timed_out = true;
    impl->drop_socket();
  });
  impl_->stream->async_write(message, [&](error_code e) {
    ec = e;
    done = true;
  });
  impl_->run_until(done);
  watch->finished = true;
  limit.cancel();
  // `ec` would only tell of the abort that closing the socket caused, so the time-out is reported
  // in its place.
  if (watch->timed_out) return error_code(beast::error::timeout).message();
  if (ec) return ec.message();
  return std::nullopt;
}

void Connection::start_read() {
  // A result not yet taken blocks a new read too, as that read would overwrite it.
  if (impl_->reading || impl_->read_result) return;
  impl_->reading = true;
  // Reading appends to the buffer, so the previous message must go first.
  impl_->buffer.clear();
  impl_->stream->async_read(impl_->buffer, [impl = impl_.get()](error_code ec) {
    impl->reading = false;
    // The kind stays Other for a binary message, whose bytes are not copied.
    ReadResult r;
    if (ec == websocket::error::closed) {
      r.kind = ReadResult::Kind::Closed;
    } else if (ec == websocket::error::message_too_big) {
      r.kind = ReadResult::Kind::Error;
      r.error = fmt::format("message larger than {} bytes", kMaxMessageBytes);
      client_log().warn("[RealtimeASR] WebSocket message over {} bytes; the connection is given up", kMaxMessageBytes);
    } else if (ec) {
      r.kind = ReadResult::Kind::Error;
      r.error = ec.message();
    } else if (impl->stream->got_text()) {
      r.kind = ReadResult::Kind::Text;
      r.data = beast::buffers_to_string(impl->buffer.data());
    }
    impl->read_result = std::move(r);
  });
}

std::optional<ReadResult> Connection::take_read() {
  // The swap leaves `read_result` empty, which start_read needs; moving from the optional would
  // leave it holding a value.
  std::optional<ReadResult> r;
  std::swap(r, impl_->read_result);
  return r;
}

void Connection::arm_timer(std::chrono::steady_clock::duration after) {
  // A new expiry cancels the earlier wait, but a handler that is already queued still runs without
  // an error. Its older number keeps it from setting `fired` for the new wait.
  unsigned generation = ++impl_->timer_generation;
  impl_->fired = false;
  impl_->timer.expires_after(std::min<std::chrono::steady_clock::duration>(after, kLongest));
  impl_->timer.async_wait([impl = impl_.get(), generation](error_code ec) {
    if (!ec && generation == impl->timer_generation) impl->fired = true;
  });
}

bool Connection::timer_fired() const { return impl_->fired; }

void Connection::disarm_timer() {
  ++impl_->timer_generation;
  impl_->fired = false;
  impl_->timer.cancel();
}

void Connection::run_one() { impl_->ioc.run_one(); }

// The empty handler gives run_one something to complete. If the loop is not waiting at that
// moment, the handler stays queued for a later run, so the wake-up is not lost.
void Connection::wake() {
  asio::post(impl_->ioc, [] {});
}

}  // namespace marlune::api::marlune::ws
