// The HTTP client against a real server on 127.0.0.1: an answer larger than the request allows
// fails instead of filling memory.

#include "common/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <thread>

#include "support/log_capture.h"

namespace marlune {
namespace {

using namespace std::chrono_literals;

// Answers GET /<n> with n bytes, as one body or in 64 KiB chunks (/chunked/<n>).
class SizedServer {
 public:
  // Returns only once the server is running, so a test's first request cannot arrive before it
  // accepts connections.
  SizedServer() {
    server_.Get(R"(/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "text/plain");
    });
    server_.Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const std::size_t total = std::stoul(req.matches[1]);
      // The provider is called again and again with the offset reached so far. A chunked answer
      // states no total length, so the client can notice an oversized one only by counting while
      // it reads.
      res.set_chunked_content_provider("text/plain", [total](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= total) {
          sink.done();
          return true;
        }
        // The last piece is shorter: 200000 bytes go out as three of 65536 and one of 3392.
        const std::string piece(std::min<std::size_t>(64 * 1024, total - offset), 'y');
        return sink.write(piece.data(), piece.size());
      });
    });
    // The system picks a free port. It is stored before the thread starts, so url() can read it
    // without a lock.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // stop() makes the listening call return; without the join, destroying a running std::thread
  // would end the program.
  ~SizedServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(Http, ABodyOverTheRequestsLimitFailsWithAWarning) {
  SizedServer server;
  constexpr std::size_t kMiB = 1024 * 1024;
  struct Case {
    std::string_view name;
    std::string path;
    std::size_t limit;
    bool whole;  // the body arrives complete
  };
  // The limit is inclusive: 1000 bytes pass a limit of 1000 and 1001 do not. A limit of 0 in a row
  // means that the request keeps its default.
  const Case cases[] = {
      {"exactly the limit", "/1000", 1000, true},
      {"one byte over", "/1001", 1000, false},
      {"chunked, under", "/chunked/200000", 200000, true},
      {"chunked, far over", "/chunked/50000000", 300000, false},
      {"default limit, at it", "/" + std::to_string(http::kDefaultMaxBodyBytes), 0, true},
      {"default limit, over", "/chunked/" + std::to_string(http::kDefaultMaxBodyBytes + kMiB), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    http::Request request;
    request.method = http::Method::Get;
    request.url = server.url(c.path);
    request.total_timeout = 20s;
    if (c.limit) request.max_body_bytes = c.limit;
    // Read back from the request, so the expected messages also fit the rows that use the default.
    const std::size_t limit = request.max_body_bytes;
    auto r = http::send(request);
    // An oversized body does not make send() itself fail: the status arrives as usual and the
    // problem is in read_error.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    const bool warned = logs.contains("HTTP response body over " + std::to_string(limit) + " bytes");
    if (c.whole) {
      EXPECT_FALSE(r->read_error);
      EXPECT_LE(r->body.size(), limit);
      EXPECT_FALSE(warned);
    } else {
      ASSERT_TRUE(r->read_error);
      EXPECT_EQ(*r->read_error, "response body larger than " + std::to_string(limit) + " bytes");
      // Whatever was kept before the stop must also stay within the limit.
      EXPECT_LE(r->body.size(), limit);
      EXPECT_TRUE(warned);
    }
  }
}

// A streamed answer is held to the same bound: the handlers never see more than it allows.
TEST(Http, AStreamedBodyStopsAtTheLimit) {
  SizedServer server;
  http::Request request;
  request.method = http::Method::Get;
  request.url = server.url("/chunked/10000000");
  request.max_body_bytes = 100000;
  std::size_t seen = 0;
  long head = 0;
  auto r = http::send_stream(request, {[&](long status) { head = status; },
                                       [&](std::string_view bytes) {
                                         seen += bytes.size();
                                         // The handler always asks for more, so it is the limit
                                         // that ends the transfer.
                                         return true;
                                       }});
  // Unlike send(), the streaming call returns the overflow as its own error, at stage Read.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, http::Stage::Read);
  EXPECT_EQ(r.error().message, "response body larger than 100000 bytes");
  // The status handler had already run before the body grew too long.
  EXPECT_EQ(head, 200);
  EXPECT_LE(seen, 100000u);
}

}  // namespace
}  // namespace marlune
