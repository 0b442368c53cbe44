#pragma once

// A scripted speech service on 127.0.0.1 (port 0): the bootstrap and rewrite endpoints over plain
// HTTP and the speech-to-text WebSocket over plain WS, all on one port. Each test scripts the
// replies; the server records what it receives. Handlers run on the connection's own thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace marlune::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

// The reply to one HTTP request, written as raw bytes; the connection closes when the handler
// returns.
class HttpReply {
 public:
  virtual ~HttpReply() = default;
  // Status line and headers; with `content_length` absent the body runs until the close.
  virtual void head(int status, std::string_view content_type, std::optional<std::size_t> content_length) = 0;
  // One write of body bytes.
  virtual void write(std::string_view bytes) = 0;
  // A whole reply with its length.
  void reply(int status, std::string_view body, std::string_view content_type = "application/json") {
    head(status, content_type, body.size());
    write(body);
  }
};

// The server's side of one WebSocket connection.
class WsPeer {
 public:
  virtual ~WsPeer() = default;
  // The next text message from the client; empty once the client is gone or sent a close.
  virtual std::optional<std::string> recv() = 0;
  // Receives until a message of this "type" arrives (true) or the client is gone (false).
  bool recv_until_type(std::string_view type);
  virtual void send(std::string_view text) = 0;
  virtual void send_binary(std::string_view bytes) = 0;
  // Sends a close frame (the stream ends for the client).
  virtual void close() = 0;
  // Drops the TCP connection without a close frame.
  virtual void drop() = 0;
};

using HttpHandler = std::function<void(const RecordedRequest&, HttpReply&)>;
using WsHandler = std::function<void(WsPeer&)>;

class FakeSpeechServer {
 public:
  FakeSpeechServer();
  ~FakeSpeechServer();
  FakeSpeechServer(const FakeSpeechServer&) = delete;
  FakeSpeechServer& operator=(const FakeSpeechServer&) = delete;

  unsigned short port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  // "ws://127.0.0.1:<port><path_and_query>"
  std::string ws_url(std::string_view path_and_query = "/v1/stt") const;

  // POST ".../v1/bootstrap". Default: 200 with a session whose ws_url points here.
  void on_bootstrap(HttpHandler handler);
  void on_bootstrap(int status, std::string body);
  // POST ".../v1/rewrite". Default: 404.
  void on_rewrite(HttpHandler handler);
  // A 200 event stream written as these pieces, one write each, with a short pause between them.
  void on_rewrite_events(std::vector<std::string> pieces);
  // POST ".../v1/command". Default: 404.
  void on_command(HttpHandler handler);
  // Every WebSocket connection runs this script once the upgrade is accepted.
  void on_ws(WsHandler handler);
  // Upgrade requests get no answer (the client's opening time-out runs out).
  void stall_ws_handshake();

  // A script of a well-behaved service: "ready" after "start", one "partial" per chunk, and after
  // "stop" a "final" with `text` and "done".
  static WsHandler answering(std::string text);

  std::vector<RecordedRequest> requests() const;
  // Text messages received over every WebSocket, in arrival order.
  std::vector<std::string> ws_messages() const;
  // Targets of the accepted WebSocket upgrades.
  std::vector<std::string> ws_targets() const;
  // Waits at most 10 s until `count` WebSocket messages have arrived.
  bool wait_for_ws_messages(std::size_t count) const;

  // Records a received WebSocket message (used by the peers).
  void record_ws_message(std::string text);

 private:
  struct Impl;
  void serve_connection(boost::asio::ip::tcp::socket& socket);
  std::unique_ptr<Impl> impl_;
  unsigned short port_ = 0;
};

// A port on 127.0.0.1 where nothing listens.
unsigned short closed_port();

}  // namespace marlune::testing
