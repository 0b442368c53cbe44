#pragma once

// The WebSocket stream under a Connection, behind one interface, so that each kind of stream
// (plain, TLS) instantiates Beast's templates in a file of its own: together they took one
// compiler run minutes. Internal to src/api: only its WebSocket files include it.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "common/result.h"

namespace marlune::api::marlune::ws {

// The service sends transcripts and small status messages; a larger message ends the read.
inline constexpr std::size_t kMaxMessageBytes = 4 * 1024 * 1024;

// What the connection needs of either kind of stream.
class Stream {
 public:
  using error_code = boost::system::error_code;
  virtual ~Stream() = default;
  virtual boost::asio::ip::tcp::socket& socket() = 0;
  virtual void async_tls_handshake(std::function<void(error_code)> done) = 0;
  virtual void async_ws_handshake(const std::string& host, const std::string& target,
                                  std::function<void(error_code)> done) = 0;
  virtual void async_read(boost::beast::flat_buffer& buffer, std::function<void(error_code)> done) = 0;
  virtual void async_write(const std::string& message, std::function<void(error_code)> done) = 0;
  virtual bool got_text() const = 0;
};

// The loop's thread. A ws:// stream.
std::unique_ptr<Stream> plain_stream(boost::asio::io_context& ioc);

// The loop's thread. A wss:// stream that checks the peer's certificate against `host` and
// names it in the handshake; the error says why it could not be set up.
Result<std::unique_ptr<Stream>, std::string> tls_stream(boost::asio::io_context& ioc,
                                                        boost::asio::ssl::context& tls,
                                                        const std::string& host);

}  // namespace marlune::api::marlune::ws
