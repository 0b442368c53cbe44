#pragma once

// One WebSocket connection (ws:// or wss:// with peer and host-name verification) on a private
// event loop that the calling thread drives. One read and one write may be in flight at once.
// Dropping it drops the socket without a closing handshake.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace marlune::api::marlune::ws {

struct ReadResult {
  enum class Kind { Text, Other, Closed, Error };
  Kind kind = Kind::Other;
  std::string data;   // Text: the message
  std::string error;  // Error: the client's text
};

class Connection {
 public:
  // Opens `url` within `timeout` (lookup, TCP, TLS, upgrade). Errors are the texts
  // "WS 连接超时 ({}s)" and "WS 连接失败: {}". Blocks the calling thread.
  static Result<std::unique_ptr<Connection>, std::string> open(std::string_view url, std::chrono::seconds timeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one text message and waits until it is written, at most the opening's time-out (then
  // the socket is dropped); the client's error text on failure.
  std::optional<std::string> send_text(const std::string& message);

  // Starts reading the next message unless a read is in flight.
  void start_read();
  // The finished read, once; empty while it runs.
  std::optional<ReadResult> take_read();

  // One timer: (re)arms it; `timer_fired` turns true when it expires.
  void arm_timer(std::chrono::steady_clock::duration after);
  bool timer_fired() const;
  void disarm_timer();

  // Runs one completion (read, write, timer or wake-up), blocking until there is one.
  void run_one();
  // Makes a blocked `run_one` return. Any thread, while the connection lives.
  void wake();

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Parts of a ws:// or wss:// address.
struct Endpoint {
  bool tls = false;
  std::string host;    // without brackets
  std::string port;
  std::string target;  // path and query, at least "/"
};
// Pure; fails with a short reason.
Result<Endpoint, std::string> parse_endpoint(std::string_view url);

}  // namespace marlune::api::marlune::ws
