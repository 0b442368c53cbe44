/*
 * Checks the streaming rewrite call against a fake server: the JSON it posts, how it turns event
 * lines into deltas and a final text, and how it fails. A helper makes the call and keeps the
 * result together with the deltas passed to the callback, so a test can see what the caller
 * received even when the call failed. The stream table feeds the server raw pieces, which need not
 * match line ends. The last test covers error replies, broken streams and unreachable addresses.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/marlune.h"
#include "fakes/fake_speech_server.h"
#include "support/log_capture.h"

namespace marlune::api::marlune {
namespace {

using namespace std::chrono_literals;
using testing::FakeSpeechServer;
using testing::HttpReply;
using testing::RecordedRequest;

// Keeps the deltas beside the result because they are delivered while the stream runs and are not
// taken back if it fails later.
struct Outcome {
  Result<std::string, std::string> result;
  std::vector<std::string> deltas;
};

Outcome rewrite_at(const std::string& base, std::string_view user = "", std::chrono::seconds timeout = 5s) {
  // The result starts as an empty error and is replaced by the call. The object has to exist
  // first, since the callback appends to its deltas.
  Outcome o{unexpected(std::string()), {}};
  o.result = rewrite_stream(base, "tok-1", "嗯那个我们明天开会", "chat", "zh-CN", {}, user, timeout,
                            [&](const std::string& d) { o.deltas.push_back(d); });
  return o;
}

TEST(RewriteStream, SendsTheSortedBodyAndTheUserHeaderOnlyForASignedInUser) {
  for (std::string_view user : {"user-7", ""}) {
    SCOPED_TRACE(user);
    FakeSpeechServer server;
    // Sends one final event and no delta, which is enough for success; the delta callback passed
    // below is empty.
    server.on_rewrite_events({"data: {\"type\":\"final\",\"text\":\"好\"}\n"});
    auto result = rewrite_stream(server.base_url() + "/api", "tok-1", "原文", "email", "zh-CN", {"earlier", "其他"},
                                 user, 5s, {});
    ASSERT_TRUE(result) << result.error();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/v1/rewrite");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    if (user.empty()) EXPECT_FALSE(requests[0].header("X-User-Id"));
    else EXPECT_EQ(requests[0].header("X-User-Id"), std::string(user));
    // The id is not known in advance, so it is read from the body and spliced into the expected
    // text. Its 36 characters are 32 hex digits and 4 hyphens.
    auto request_id = nlohmann::json::parse(requests[0].body)["request_id"].get<std::string>();
    EXPECT_EQ(request_id.size(), 36u);
    EXPECT_EQ(requests[0].body,
              R"({"client_hints":{"app_scene_by_classifier":"email","prompt_profile":"default"},)"
              R"("context":{"history":["earlier","其他"],"host_app_package":"","locale":"zh-CN","scene_hint":"email","selected_text":""},)"
              R"("mode":"polish","request_id":")" +
                  request_id +
                  R"(","session_token":"tok-1","style":{"formality":"medium","length":"same","tone":"natural"},"text":"原文"})");
  }
}

TEST(RewriteStream, ReadsTheEventStreamLineByLine) {
  const std::string hao = "好";  // three bytes, split between two reads below
  struct Case {
    std::string_view name;
    std::vector<std::string> pieces;
    std::string_view outcome;  // "ok:<text>" or the error
    std::vector<std::string> deltas;
  };
  // A final text is returned as it stands, blanks included; without one the deltas are joined and
  // trimmed, so "  我们明天" and "开会。  " give "我们明天开会。". A final without text clears the earlier F and
  // falls back to the delta " d ", trimmed to "d". An error wins even over a final that follows
  // it. A line counts once its newline has arrived, which is why the unterminated one is lost and
  // the split character comes out whole. A done event ends reading even within a piece, but [DONE]
  // does not.
  const std::vector<Case> cases = {
      {"deltas joined and trimmed",
       {"data: {\"type\":\"delta\",\"text\":\"  我们明天\"}\n", "data: {\"type\":\"delta\",\"text\":\"开会。  \"}\n",
        "data: {\"type\":\"done\"}\n"},
       "ok:我们明天开会。",
       {"  我们明天", "开会。  "}},
      {"final wins, blanks kept",
       {"data: {\"type\":\"delta\",\"text\":\"a\"}\n", "data: {\"type\":\"final\",\"text\":\" 最终 \"}\n"},
       "ok: 最终 ",
       {"a"}},
      {"empty final clears the earlier one",
       {"data: {\"type\":\"delta\",\"text\":\" d \"}\n", "data: {\"type\":\"final\",\"text\":\"F\"}\n",
        "data: {\"type\":\"final\"}\n"},
       "ok:d",
       {" d "}},
      {"error beats final",
       {"data: {\"type\":\"error\",\"text\":\"bad\"}\n", "data: {\"type\":\"final\",\"text\":\"F\"}\n",
        "data: {\"type\":\"done\"}\n"},
       "润色服务错误: bad",
       {}},
      {"error text not a string", {"data: {\"type\":\"error\",\"text\":5}\n"}, "润色服务错误: 润色服务错误", {}},
      {"error text empty", {"data: {\"type\":\"error\",\"text\":\"\"}\n"}, "润色服务错误: ", {}},
      {"[DONE] does not stop", {"data: [DONE]\n", "data: {\"type\":\"final\",\"text\":\"after\"}\n"}, "ok:after", {}},
      {"lines that are skipped",
       {"data:\n", "data:   \n", "Data: {\"type\":\"final\",\"text\":\"no\"}\n", "data: {not json\n",
        "event: delta\n", ": comment\n", "data: {\"type\":1}\n", "data: {\"type\":\"final\",\"text\":\"yes\"}\n"},
       "ok:yes",
       {}},
      {"CRLF line ends",
       {"data: {\"type\":\"delta\",\"text\":\"x\"}\r\n\r\n", "data: {\"type\":\"delta\",\"text\":\"y\"}\r\n"},
       "ok:xy",
       {"x", "y"}},
      {"unterminated last line is lost", {"data: {\"type\":\"final\",\"text\":\"lost\"}"}, "润色结果为空", {}},
      {"nothing after done is read",
       {"data: {\"type\":\"delta\",\"text\":\"kept\"}\ndata: {\"type\":\"done\"}\ndata: {\"type\":\"final\",\"text\":\"no\"}\n"},
       "ok:kept",
       {"kept"}},
      {"a character split between reads",
       {"data: {\"type\":\"delta\",\"text\":\"你" + hao.substr(0, 1), hao.substr(1) + "\"}\n"},
       "ok:你好",
       {"你好"}},
      {"empty stream", {}, "润色结果为空", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSpeechServer server;
    server.on_rewrite_events(c.pieces);
    testing::LogCapture logs;
    auto o = rewrite_at(server.base_url());
    EXPECT_EQ(o.result ? "ok:" + *o.result : o.result.error(), c.outcome);
    // Deltas are compared as delivered, with their blanks, since trimming applies to the joined
    // text alone.
    EXPECT_EQ(o.deltas, c.deltas);
    if (o.result) {
      EXPECT_TRUE(logs.contains("[MarLune Rewrite] done: "));
    }
  }
}

TEST(RewriteStream, FailsWithTheRequestAndReadTexts) {
  struct Case {
    std::string_view name;
    testing::HttpHandler handler;
    std::string_view error;  // a prefix when it ends in ": "
    std::vector<std::string> deltas;
  };
  const std::vector<Case> cases = {
      {"status 500", [](const RecordedRequest&, HttpReply& r) { r.reply(500, "oops", "text/plain"); },
       "润色请求失败: HTTP 500 - oops", {}},
      {"an error reply that echoes the request",
       [](const RecordedRequest& q, HttpReply& r) {
         // The token is taken from the request itself, so the reply echoes exactly what was sent,
         // and the error has to show it redacted.
         auto token = nlohmann::json::parse(q.body)["session_token"].get<std::string>();
         r.reply(422, R"({"detail":"invalid","session_token":")" + token + "\"}");
       },
       R"(润色请求失败: HTTP 422 - {"detail":"invalid","session_token":"[redacted]"})", {}},
      {"a break after deltas",
       [](const RecordedRequest&, HttpReply& r) {
         // Announces 4096 bytes and stops after two events. The call fails even though 半 and 句
         // already reached the callback, and the joined text is not returned as a result.
         r.head(200, "text/event-stream", 4096);
         r.write("data: {\"type\":\"delta\",\"text\":\"半\"}\n");
         r.write("data: {\"type\":\"delta\",\"text\":\"句\"}\n");
       },
       "读取润色响应失败: ", {"半", "句"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSpeechServer server;
    server.on_rewrite(c.handler);
    auto o = rewrite_at(server.base_url());
    ASSERT_FALSE(o.result);
    // The wording after the prefix comes from the transport layer, so it is left unchecked.
    if (c.error.ends_with(": ")) EXPECT_TRUE(o.result.error().starts_with(c.error)) << o.result.error();
    else EXPECT_EQ(o.result.error(), c.error);
    EXPECT_EQ(o.deltas, c.deltas);
  }

  auto refused = rewrite_at("http://127.0.0.1:" + std::to_string(testing::closed_port()));
  ASSERT_FALSE(refused.result);
  EXPECT_TRUE(refused.result.error().starts_with("润色请求失败: ")) << refused.result.error();

  // An empty address fails with the same opening words as a refused connection.
  auto not_a_url = rewrite_at("");
  ASSERT_FALSE(not_a_url.result);
  EXPECT_TRUE(not_a_url.result.error().starts_with("润色请求失败: ")) << not_a_url.result.error();
}

}  // namespace
}  // namespace marlune::api::marlune
