/*
 * Adapts a Beast WebSocket stream to the Stream interface: each operation hands `done` its error
 * code and drops the byte count. The layer under the WebSocket decides at compile time whether
 * there is a TLS handshake to run.
 */
#pragma once

// Stream over one Beast WebSocket stream type; included by the file that makes that kind.

#include <type_traits>
#include <utility>

#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "api/ws_stream.h"

namespace marlune::api::marlune::ws {

template <class Ws>
class StreamOf final : public Stream {
 public:
  // The arguments go unchanged to the Beast stream: the io_context, and for TLS the context as
  // well.
  template <class... Args>
  explicit StreamOf(Args&&... args) : ws_(std::forward<Args>(args)...) { ws_.read_message_max(kMaxMessageBytes); }
  boost::asio::ip::tcp::socket& socket() override { return boost::beast::get_lowest_layer(ws_).socket(); }
  void async_tls_handshake(std::function<void(error_code)> done) override {
    if constexpr (kTls) {
      ws_.next_layer().async_handshake(boost::asio::ssl::stream_base::client, std::move(done));
    } else {
      done(error_code{});
    }
  }
  void async_ws_handshake(const std::string& host, const std::string& target,
                          std::function<void(error_code)> done) override {
    ws_.async_handshake(host, target, [done = std::move(done)](error_code ec) { done(ec); });
  }
  void async_read(boost::beast::flat_buffer& buffer, std::function<void(error_code)> done) override {
    ws_.async_read(buffer, [done = std::move(done)](error_code ec, std::size_t) { done(ec); });
  }
  void async_write(const std::string& message, std::function<void(error_code)> done) override {
    ws_.text(true);
    // The buffer only points at the string, so `message` must stay alive and unchanged until
    // `done` runs.
    ws_.async_write(boost::asio::buffer(message),
                    [done = std::move(done)](error_code ec, std::size_t) { done(ec); });
  }
  // Tells of the message read last, so ask before the next read begins.
  bool got_text() const override { return ws_.got_text(); }
  Ws& ws() { return ws_; }

 private:
  // Anything but a bare tcp_stream under the WebSocket counts as TLS and must offer
  // async_handshake.
  static constexpr bool kTls = !std::is_same_v<typename Ws::next_layer_type, boost::beast::tcp_stream>;
  Ws ws_;
};

}  // namespace marlune::api::marlune::ws
