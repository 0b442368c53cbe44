#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "api/ws_stream_of.h"

namespace marlune::api::marlune::ws {

Result<std::unique_ptr<Stream>, std::string> tls_stream(boost::asio::io_context& ioc,
                                                        boost::asio::ssl::context& tls,
                                                        const std::string& host) {
  using TlsWs = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;
  auto s = std::make_unique<StreamOf<TlsWs>>(ioc, tls);
  auto& ssl = s->ws().next_layer();
  // Lets a server that hosts several names choose the matching certificate.
  if (!SSL_set_tlsext_host_name(ssl.native_handle(), host.c_str()))
    return unexpected(std::string("cannot set the TLS server name"));
  // Adds to the chain check that the certificate must be issued for `host`.
  ssl.set_verify_callback(boost::asio::ssl::host_name_verification(host));
  return std::unique_ptr<Stream>(std::move(s));
}

}  // namespace marlune::api::marlune::ws
