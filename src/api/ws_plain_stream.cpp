/*
 * Builds the WebSocket stream directly over TCP, with no TLS layer; `ioc` must outlive the result.
 */
#include "api/ws_stream_of.h"

namespace marlune::api::marlune::ws {

std::unique_ptr<Stream> plain_stream(boost::asio::io_context& ioc) {
  return std::make_unique<StreamOf<boost::beast::websocket::stream<boost::beast::tcp_stream>>>(ioc);
}

}  // namespace marlune::api::marlune::ws
