/*
 * Checks that the speech client's wss connection verifies both the certificate chain and the host
 * name. Each case makes a fresh self-signed certificate, points OpenSSL's default CA lookup at it
 * or at nothing through environment variables, and runs one transcription against a local TLS
 * WebSocket server on its own thread. The variables have to be set before the client connects, and
 * the outcome is compared as text, either the transcript or the start of the error.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "api/marlune.h"
#include "support/temp_dirs.h"

namespace marlune::api::marlune {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Pem {
  std::string cert, key;
};

// A self-signed certificate for `subject_alt_name` ("IP:127.0.0.1", "DNS:host").
Pem self_signed(const std::string& subject_alt_name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The stored number is one less than the version: 2 means X.509 v3, which extensions need.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago to an hour ahead of now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  // Issuer and subject are the same name, so the certificate can act as its own root when listed
  // as a CA.
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, subject_alt_name.c_str()},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // The certificate takes a copy, so this one is still ours to free.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signed last, because the signature covers all fields and extensions set above.
  X509_sign(x, key, EVP_sha256());
  auto to_text = [](BIO* bio) {
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, so the text is copied before the BIO is freed.
    long size = BIO_get_mem_data(bio, &data);
    std::string s(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return s;
  };
  BIO* cert = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cert, x);
  BIO* pkey = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(pkey, key, nullptr, nullptr, 0, nullptr, nullptr);
  Pem pem{to_text(cert), to_text(pkey)};
  X509_free(x);
  EVP_PKEY_free(key);
  return pem;
}

// One TLS WebSocket connection served like the speech service: "ready", then after "stop" a
// final text and "done".
class TlsSpeechServer {
 public:
  explicit TlsSpeechServer(const Pem& pem) {
    tls_.use_certificate_chain(asio::buffer(pem.cert));
    tls_.use_private_key(asio::buffer(pem.key), asio::ssl::context::pem);
    acceptor_.open(tcp::v4());
    // Port 0 lets the system pick a free port, which port() reports. Listening starts before the
    // thread does, so a client can connect as soon as the constructor returns.
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), tls_);
      ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
      if (ec) return;
      ws.accept(ec);
      // Any error ends the loop, including the client closing the connection; a failed accept
      // skips it entirely.
      for (beast::flat_buffer b; !ec; b.clear()) {
        ws.read(b, ec);
        auto text = beast::buffers_to_string(b.data());
        if (text.find("\"type\":\"start\"") != std::string::npos) ws.write(asio::buffer(std::string(R"({"type":"ready"})")), ec);
        if (text.find("\"type\":\"stop\"") != std::string::npos) {
          ws.write(asio::buffer(std::string(R"({"type":"final","text":"加密通道"})")), ec);
          ws.write(asio::buffer(std::string(R"({"type":"done"})")), ec);
        }
      }
    });
  }
  ~TlsSpeechServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // The shutdown above wakes an accept that no client ever reached; without it this join could
    // block forever.
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context ioc_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  // Built on ioc_, so it has to be declared after it.
  tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
};

TEST(SpeechSocketTls, VerifiesThePeerAndItsHostName) {
  struct Case {
    std::string_view name;
    std::string subject_alt_name;
    bool trusted;
    std::string_view outcome;  // "ok:<text>" or a prefix of the error
  };
  const Case cases[] = {
      {"trusted, matching address", "IP:127.0.0.1", true, "ok:加密通道"},
      {"not trusted", "IP:127.0.0.1", false, "WS 连接失败: certificate verify failed"},
      {"trusted, other host name", "DNS:speech.example", true, "WS 连接失败: certificate verify failed"},
  };
  testing::TempDirs dirs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pem = self_signed(c.subject_alt_name);
    auto ca_file = dirs.root() / "ca.pem";
    std::ofstream(ca_file) << pem.cert;
    // The client trusts what the system trusts; here that is this one certificate, or nothing.
    setenv("SSL_CERT_FILE", c.trusted ? ca_file.c_str() : (dirs.root() / "none.pem").c_str(), 1);
    // OpenSSL finds files in this directory by subject hash, so ca.pem lying there does not count
    // as a CA in the second case.
    setenv("SSL_CERT_DIR", dirs.root().c_str(), 1);
    TlsSpeechServer server(pem);
    auto result = transcribe_audio_ws(std::vector<std::uint8_t>(100, 1),
                                      "wss://127.0.0.1:" + std::to_string(server.port()) + "/v1/stt", "", {}, 5s, {});
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    std::string got = result ? "ok:" + result->text : result.error();
    // Only the beginning is compared, since more detail may follow the error.
    EXPECT_TRUE(got.starts_with(c.outcome)) << got;
  }
}

}  // namespace
}  // namespace marlune::api::marlune
