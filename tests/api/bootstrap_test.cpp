/*
 * Runs bootstrap against a fake HTTP server on the local machine and checks the request it sends,
 * the session it returns, and the texts it logs or fails with. The tables start a fresh server per
 * case, script the reply before the call where one is needed, and read the recorded requests or
 * captured log lines afterwards. Most texts are compared literally, so a change of wording in the
 * client shows up here. The last test covers failures in which no reply arrives at all.
 */
#include <future>

#include <gtest/gtest.h>

#include "api/marlune.h"
#include "fakes/fake_speech_server.h"
#include "support/log_capture.h"

namespace marlune::api::marlune {
namespace {

using namespace std::chrono_literals;
using testing::FakeSpeechServer;
using testing::HttpReply;
using testing::RecordedRequest;

TEST(Bootstrap, SendsTheSortedBodyAndTheUserHeaderOnlyForASignedInUser) {
  struct Case {
    std::string_view name, device, user;
    std::string_view body;
  };
  // The body is compared as one string, so key order and number format count as well as values.
  // The device id fills both device_id and installation_id. user_token stays empty even for
  // user-7, whose id travels in the X-User-Id header instead.
  const Case cases[] = {
      {"signed in", "dev-1", "user-7",
       R"({"app_id":"korrimel-macos","app_version":"0.1.0","capabilities":{"opus":false,"sse":true,"vad":false,"ws":true},"device_id":"dev-1","installation_id":"dev-1","locale":"zh-CN","platform":"darwin","timezone":"Asia/Shanghai","user_token":""})"},
      {"signed out, no device", "", "",
       R"({"app_id":"korrimel-macos","app_version":"0.1.0","capabilities":{"opus":false,"sse":true,"vad":false,"ws":true},"device_id":"","installation_id":"","locale":"zh-CN","platform":"darwin","timezone":"Asia/Shanghai","user_token":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSpeechServer server;
    // The /api suffix shows that a path in the base address is kept in front of /v1/bootstrap.
    auto session = bootstrap(server.base_url() + "/api", "0.1.0", c.device, "zh-CN", c.user, 5s);
    ASSERT_TRUE(session) << session.error();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/v1/bootstrap");
    EXPECT_EQ(requests[0].body, c.body);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // Signed out means that the header is missing altogether, not that it is sent with an empty
    // value.
    if (c.user.empty()) EXPECT_FALSE(requests[0].header("X-User-Id").has_value());
    else EXPECT_EQ(requests[0].header("X-User-Id"), std::string(c.user));
  }
}

TEST(Bootstrap, ReturnsTheSessionAndLogsNoCredential) {
  struct Case {
    std::string_view name, token, logged;
  };
  // The cut counts characters, not bytes: tok-0123456789 becomes tok-0123, and ten Chinese
  // characters keep eight, which is 24 bytes in UTF-8. The dots follow even a five-character token
  // that lost nothing.
  const Case cases[] = {
      {"long token cut to 8", "tok-0123456789", "token=tok-0123..., ws_url=ws://127.0.0.1:PORT/v1/stt?a=1"},
      {"short token whole", "abcde", "token=abcde..., ws_url=ws://127.0.0.1:PORT/v1/stt?a=1"},
      {"cut between characters", "一二三四五六七八九十", "token=一二三四五六七八..., ws_url="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSpeechServer server;
    std::string ws = server.ws_url("/v1/stt?token=secret&a=1");
    server.on_bootstrap(200, nlohmann::json{{"session_token", c.token}, {"ws_url", ws}, {"extra", 1}}.dump());
    testing::LogCapture logs;
    auto session = bootstrap(server.base_url(), "0.1.0", "d", "zh-CN", "", 5s);
    ASSERT_TRUE(session) << session.error();
    // The caller gets the address with its token query intact; it is the logged copy that drops
    // token=secret and keeps a=1.
    EXPECT_EQ(*session, (MarLuneSession{std::string(c.token), ws}));
    std::string logged(c.logged);
    // The port is known once the server runs, so it is filled in here. The third case has no PORT,
    // find returns npos and the text is left alone.
    if (auto p = logged.find("PORT"); p != std::string::npos) logged.replace(p, 4, std::to_string(server.port()));
    EXPECT_TRUE(logs.contains("[MarLune] Bootstrap OK, " + logged));
    EXPECT_TRUE(logs.contains("[Bootstrap] POST " + server.base_url() + "/v1/bootstrap"));
    EXPECT_FALSE(logs.contains("secret"));
  }
}

TEST(Bootstrap, ReportsEveryFailureWithoutTheToken) {
  struct Case {
    std::string_view name;
    int status;
    std::string_view body;
    std::string_view error;
  };
  // An empty or non-string token gives the session_token error, and so does an array, which has no
  // such key. The quoted body is redacted first: the number 5 turns into "[redacted]", an empty
  // token stays as it is, and a token piece inside ws_url is cut out.
  const Case cases[] = {
      {"401 with a text", 401, "denied", "Bootstrap failed: HTTP 401 - denied"},
      {"empty token", 200, R"({"session_token":""})", R"(Bootstrap returned empty session_token: {"session_token":""})"},
      {"number token", 200, R"({"session_token":5,"ws_url":"ws://x"})",
       R"(Bootstrap returned empty session_token: {"session_token":"[redacted]","ws_url":"ws://x"})"},
      {"a token in the address", 200, R"({"session_token":"","ws_url":"wss://h/stt?token=abc&x=1"})",
       R"(Bootstrap returned empty session_token: {"session_token":"","ws_url":"wss://h/stt?x=1"})"},
      {"array", 200, "[1,2]", "Bootstrap returned empty session_token: [1,2]"},
      {"no ws_url", 200, R"({"session_token":"secret-tok","ws_url":""})",
       R"(Bootstrap returned empty ws_url: {"session_token":"[redacted]","ws_url":""})"},
      {"empty body", 200, "", "Bootstrap response parse error: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSpeechServer server;
    server.on_bootstrap(c.status, std::string(c.body));
    auto session = bootstrap(server.base_url(), "0.1.0", "d", "zh-CN", "u", 5s);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), c.error);
  }
}

TEST(Bootstrap, AnUnreadableErrorBodyLeavesNothingAfterTheDash) {
  FakeSpeechServer server;
  // The reply announces 100 bytes and delivers 3, so reading the body fails. The bytes that did
  // arrive are dropped rather than quoted.
  server.on_bootstrap([](const RecordedRequest&, HttpReply& r) {
    r.head(500, "text/plain", 100);
    r.write("cut");
  });
  auto session = bootstrap(server.base_url(), "0.1.0", "d", "zh-CN", "", 5s);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "Bootstrap failed: HTTP 500 - ");
}

TEST(Bootstrap, FailsToSendOnRefusalTimeOutAndALineBreakInTheUserId) {
  std::promise<void> release;
  // The handler captures this by value, which takes a copyable shared_future; a plain future can
  // only be moved.
  auto released = release.get_future().share();
  FakeSpeechServer server;
  server.on_bootstrap([released](const RecordedRequest&, HttpReply& r) {
    released.wait_for(10s);
    r.reply(200, "{}");
  });

  auto refused = bootstrap("http://127.0.0.1:" + std::to_string(testing::closed_port()), "0.1.0", "d", "zh-CN", "", 5s);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Bootstrap request failed: ")) << refused.error();

  auto injected = bootstrap(server.base_url(), "0.1.0", "d", "zh-CN", "u\r\nX-Admin: 1", 5s);
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error(), "Bootstrap request failed: header X-User-Id holds a line break");
  // Nothing was recorded, so the line break was caught before sending. The check has to come
  // before the slow call, which uses the same server.
  EXPECT_TRUE(server.requests().empty());

  auto slow = bootstrap(server.base_url(), "0.1.0", "d", "zh-CN", "", 1s);
  // Comes before the assertions because a failed ASSERT returns at once, and the handler would
  // then sit out its ten seconds.
  release.set_value();
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().starts_with("Bootstrap request failed: ")) << slow.error();
  EXPECT_NE(slow.error().find("timed out"), std::string::npos) << slow.error();
}

}  // namespace
}  // namespace marlune::api::marlune
