/*
 * Runs a real HTTP and WebSocket server on a loopback port, with one accepting thread and one
 * thread for each connection. A connection serves a single request: it is read, recorded, and then
 * answered by the handler matching the end of its path, or upgraded to a WebSocket that a handler
 * drives through blocking calls. Handlers and records share one mutex, but handlers are copied out
 * and run without it, so a test can read records meanwhile. Destruction shuts sockets down to wake
 * blocked threads and joins them, so a handler must return once its peer is gone.
 */
#include "fakes/fake_speech_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <set>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace marlune::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for negative values, which a plain char
           // can hold.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// "/v1/stt?a=1" gives "/v1/stt". Without a '?' find() returns npos and substr() keeps the whole
// target. The result points into the argument and must not outlive it.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// Writes the reply by hand, so that a handler decides which bytes leave and when.
class RawReply final : public HttpReply {
 public:
  explicit RawReply(tcp::socket& socket) : socket_(socket) {}
  void head(int status, std::string_view content_type, std::optional<std::size_t> content_length) override {
    std::string text = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\n", status,
                                   std::string(http::obsolete_reason(static_cast<http::status>(status))), content_type);
    // Without a length the body ends when the connection closes, which lets a handler stream
    // pieces of unknown total size.
    if (content_length) text += fmt::format("Content-Length: {}\r\n", *content_length);
    text += "Connection: close\r\n\r\n";
    write(text);
  }
  void write(std::string_view bytes) override {
    // The error is dropped on purpose of control flow: a client that hangs up early must not throw
    // here, since nothing on the connection's thread would catch it.
    error_code ec;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
  }

 private:
  tcp::socket& socket_;
};

class BeastPeer final : public WsPeer {
 public:
  BeastPeer(websocket::stream<tcp::socket&>& ws, FakeSpeechServer& server) : ws_(ws), server_(server) {}
  std::optional<std::string> recv() override {
    for (;;) {
      beast::flat_buffer buffer;
      error_code ec;
      ws_.read(buffer, ec);
      // A normal close and a broken connection both end up here, so a handler sees nullopt for
      // either.
      if (ec) return std::nullopt;
      // Binary messages are skipped and not recorded.
      if (!ws_.got_text()) continue;
      auto text = beast::buffers_to_string(buffer.data());
      // Recorded before the handler gets it, so a test waiting for the message may wake before the
      // handler has answered.
      server_.record_ws_message(text);
      return text;
    }
  }
  void send(std::string_view text) override {
    error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text.data(), text.size()), ec);
  }
  void send_binary(std::string_view bytes) override {
    error_code ec;
    ws_.binary(true);
    ws_.write(asio::buffer(bytes.data(), bytes.size()), ec);
  }
  void close() override {
    error_code ec;
    // Does the closing handshake with the normal code, unlike drop(), which cuts the TCP
    // connection without a close frame.
    ws_.close(websocket::close_code::normal, ec);
  }
  void drop() override {
    error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
  }

 private:
  websocket::stream<tcp::socket&>& ws_;
  FakeSpeechServer& server_;
};

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

bool WsPeer::recv_until_type(std::string_view type) {
  while (auto message = recv()) {
    // With exceptions off, malformed text yields a discarded value, which is not an object and is
    // passed over. Messages skipped here are gone for the handler.
    auto j = nlohmann::json::parse(*message, nullptr, false);
    if (j.is_object() && j.value("type", "") == type) return true;
  }
  return false;
}

struct FakeSpeechServer::Impl {
  // Only backs the sockets: every operation is blocking, so nothing has to call run(). It is
  // declared before the acceptor, which is built from it and must be destroyed first.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread accept_thread;

  // Guards the fields below, which the accepting thread, the connections and the test share.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  std::set<int> live_sockets;
  // Finished threads stay here until the destructor joins them, because destroying a joinable
  // std::thread terminates the process.
  std::vector<std::thread> connections;
  HttpHandler bootstrap;
  HttpHandler rewrite;
  HttpHandler command;
  WsHandler ws;
  bool stall = false;
  std::vector<RecordedRequest> requests;
  std::vector<std::string> ws_messages;
  std::vector<std::string> ws_targets;
};

FakeSpeechServer::FakeSpeechServer() : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system choose a free port, which is read back after the bind.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Needs port_, since ws_url() puts it into the reply. Commands get no default handler and so are
  // answered with 404.
  on_bootstrap(200, nlohmann::json{{"session_token", "tok-0123456789"}, {"ws_url", ws_url("/v1/stt?token=secret")}}.dump());
  on_rewrite([](const RecordedRequest&, HttpReply& r) { r.reply(404, "not found", "text/plain"); });
  on_ws(answering("你好世界"));

  // Started last, so the first connection already finds its handlers.
  impl_->accept_thread = std::thread([this] {
    for (;;) {
      tcp::socket socket(impl_->ioc);
      error_code ec;
      impl_->acceptor.accept(socket, ec);
      std::lock_guard lock(impl_->mutex);
      // Checked under the lock that also covers the registration below: either the destructor
      // finds the new socket in live_sockets, or this loop sees stopping and leaves.
      if (impl_->stopping) return;
      if (ec) continue;
      // A service that answers at once: no reply waits for the client's ACK.
      socket.set_option(tcp::no_delay(true), ec);
      impl_->live_sockets.insert(socket.native_handle());
      impl_->connections.emplace_back([this, s = std::move(socket)]() mutable {
        serve_connection(s);
        std::lock_guard lock(impl_->mutex);
        impl_->live_sockets.erase(s.native_handle());
      });
    }
  });
}

FakeSpeechServer::~FakeSpeechServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    // Wakes the blocked accept and every blocked read.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    // Shuts down without closing, because the connection threads still own these descriptors.
    for (int fd : impl_->live_sockets) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined first, so no connection can be added after the list is taken below.
  impl_->accept_thread.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(impl_->mutex);
    connections.swap(impl_->connections);
  }
  // Joined without the mutex, which each connection thread takes once more before it ends; holding
  // it here would deadlock.
  for (auto& t : connections) t.join();
}

void FakeSpeechServer::serve_connection(tcp::socket& socket) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  error_code ec;
  http::read(socket, buffer, request, ec);
  // A connection that ends before a whole request has arrived leaves no record.
  if (ec) return;

  RecordedRequest recorded;
  recorded.method = std::string(request.method_string());
  recorded.target = std::string(request.target());
  for (const auto& field : request) recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  recorded.body = request.body();

  HttpHandler http_handler;
  WsHandler ws_handler;
  bool stall;
  {
    std::lock_guard lock(impl_->mutex);
    // Recorded before any handler runs, so a stalled handshake shows up in requests() as well.
    impl_->requests.push_back(recorded);
    impl_->changed.notify_all();
    // Only the end of the path counts, without the query: "/x/v1/bootstrap?a=1" matches too. A
    // WebSocket upgrade ignores these matches and uses the one handler for any path.
    if (path_of(recorded.target).ends_with("/v1/bootstrap")) http_handler = impl_->bootstrap;
    if (path_of(recorded.target).ends_with("/v1/rewrite")) http_handler = impl_->rewrite;
    if (path_of(recorded.target).ends_with("/v1/command")) http_handler = impl_->command;
    ws_handler = impl_->ws;
    stall = impl_->stall;
  }

  if (websocket::is_upgrade(request)) {
    if (stall) {
      // Hold the connection open without a word until the client gives up.
      char byte;
      while (socket.read_some(asio::buffer(&byte, 1), ec), !ec) {
      }
      return;
    }
    websocket::stream<tcp::socket&> ws(socket);
    // The handshake request was already read as HTTP, so it is passed in rather than read again.
    ws.accept(request, ec);
    if (ec) return;
    {
      std::lock_guard lock(impl_->mutex);
      // Lists completed handshakes only, while requests() also holds the attempts that failed.
      impl_->ws_targets.push_back(recorded.target);
    }
    BeastPeer peer(ws, *this);
    ws_handler(peer);
  } else {
    RawReply reply(socket);
    if (http_handler) http_handler(recorded, reply);
    else reply.reply(404, "not found", "text/plain");
  }
  // Marks the end of a reply sent without a length. The error is ignored because the socket may
  // already be closed.
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

std::string FakeSpeechServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string FakeSpeechServer::ws_url(std::string_view path_and_query) const {
  return fmt::format("ws://127.0.0.1:{}{}", port_, path_and_query);
}

void FakeSpeechServer::on_bootstrap(HttpHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->bootstrap = std::move(handler);
}

void FakeSpeechServer::on_bootstrap(int status, std::string body) {
  on_bootstrap([status, body](const RecordedRequest&, HttpReply& r) { r.reply(status, body); });
}

void FakeSpeechServer::on_rewrite(HttpHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->rewrite = std::move(handler);
}

void FakeSpeechServer::on_command(HttpHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->command = std::move(handler);
}

void FakeSpeechServer::on_rewrite_events(std::vector<std::string> pieces) {
  on_rewrite([pieces](const RecordedRequest&, HttpReply& r) {
    // The pieces go out exactly as given, so the caller supplies the event framing, blank lines
    // included.
    r.head(200, "text/event-stream", std::nullopt);
    for (const auto& piece : pieces) {
      r.write(piece);
      // Separate reads on the client's side, so lines and characters arrive split.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  });
}

void FakeSpeechServer::on_ws(WsHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->ws = std::move(handler);
}

void FakeSpeechServer::stall_ws_handshake() {
  std::lock_guard lock(impl_->mutex);
  // Stays on for the server's lifetime and affects upgrades only; plain HTTP requests are still
  // answered.
  impl_->stall = true;
}

WsHandler FakeSpeechServer::answering(std::string text) {
  // The text is captured by value and the count starts afresh for each connection. A client
  // sending start, two audio_chunk messages and stop receives ready, "partial 1", "partial 2",
  // final and done.
  return [text](WsPeer& peer) {
    if (!peer.recv_until_type("start")) return;
    peer.send(R"({"type":"ready"})");
    std::size_t chunks = 0;
    while (auto message = peer.recv()) {
      auto j = nlohmann::json::parse(*message, nullptr, false);
      auto type = j.is_object() ? j.value("type", "") : "";
      if (type == "audio_chunk") {
        ++chunks;
        peer.send(nlohmann::json{{"type", "partial"}, {"text", fmt::format("partial {}", chunks)}}.dump());
      } else if (type == "stop") {
        peer.send(nlohmann::json{{"type", "final"}, {"text", text}, {"emotion", "neutral"}}.dump());
        peer.send(R"({"type":"done"})");
        // Waits for one more message or the client's close, because returning makes the server
        // shut the socket down.
        peer.recv();
        return;
      }
    }
  };
}

std::vector<RecordedRequest> FakeSpeechServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<std::string> FakeSpeechServer::ws_messages() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ws_messages;
}

std::vector<std::string> FakeSpeechServer::ws_targets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ws_targets;
}

bool FakeSpeechServer::wait_for_ws_messages(std::size_t count) const {
  std::unique_lock lock(impl_->mutex);
  // Counts messages since construction and gives up with false after ten seconds.
  return impl_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return impl_->ws_messages.size() >= count; });
}

void FakeSpeechServer::record_ws_message(std::string text) {
  std::lock_guard lock(impl_->mutex);
  impl_->ws_messages.push_back(std::move(text));
  impl_->changed.notify_all();
}

unsigned short closed_port() {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The acceptor releases the port on return, so connecting to it is refused as long as nothing
  // else binds it in between.
  return acceptor.local_endpoint().port();
}

}  // namespace marlune::testing
