/*
 * Checks the command call against a fake HTTP server: the JSON it posts, how it reads the reply,
 * and the error texts it returns. Two helpers carry the tests: one makes the call with fixed
 * arguments, the other scripts the server's answer, which has to be in place before the call.
 * Success and failure share one table by folding the result into a single string. The last test
 * covers a refused connection and an error reply that stops halfway.
 */
#include <regex>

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

// Fixes the arguments that do not vary, so tests can look for known values later: tok-secret in
// redacted errors and the selected text in the log.
Result<CommandResponse, std::string> ask(const std::string& url, std::string_view user = "") {
  return command(url, "tok-secret", "翻译成英文", "你好世界", "general", "zh-CN", {}, user, 5s);
}

void answer(FakeSpeechServer& server, int status, std::string body, std::string type = "application/json") {
  // Captures by copy because the handler runs after this function has returned and its parameters
  // are gone.
  server.on_command([=](const RecordedRequest&, HttpReply& r) { r.reply(status, body, type); });
}

TEST(Command, SendsTheSortedBodyAndTheUserHeaderOnlyForASignedInUser) {
  // Matches a random (version 4) UUID in lower case: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::vector<std::string> ids;
  for (std::string_view user : {"user-7", ""}) {
    SCOPED_TRACE(user);
    FakeSpeechServer server;
    answer(server, 200, R"({"result":{"text":"Hello world"},"resolved_intent":{"name":"translate"}})");
    auto r = ask(server.base_url() + "/api", user);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (CommandResponse{"Hello world", "translate"}));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/v1/command");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // A missing header reads as nullopt, which differs from an empty string, so a signed-out call
    // that sent a blank header would fail here.
    EXPECT_EQ(requests[0].header("X-User-Id"), user.empty() ? std::nullopt : std::optional<std::string>(user));
    auto body = requests[0].body;
    const std::string id = nlohmann::json::parse(body).value("request_id", "");
    EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    ids.push_back(id);
    // The id is new for each call, so it is swapped for a fixed word. The rest of the body can
    // then be compared literally, key order and the 0.0 included.
    body.replace(body.find(id), id.size(), "ID");
    EXPECT_EQ(body,
              R"({"client_hints":{"local_confidence":0.0},"context":{"history":[],"host_app_package":"","locale":"zh-CN","scene_hint":"general"},"request_id":"ID","selected_text":"你好世界","session_token":"tok-secret","spoken_text":"翻译成英文"})");
  }
  EXPECT_NE(ids[0], ids[1]);
}

TEST(Command, AnswersAndFailures) {
  struct Case {
    std::string_view name;
    int status;
    std::string body;
    std::string type;
    std::string outcome;  // "ok:<text>|<intent or none>", or the error (a prefix when it ends in "…")
  };
  // A non-string intent name counts as no intent, while an empty one is kept, hence "ok:Hi|none"
  // against "ok:Hi|". A non-string text counts as empty. The 500 case shows redaction going by the
  // token's value, since the key there is echo.
  const Case cases[] = {
      {"intent named", 200, R"({"result":{"text":"Hi"},"resolved_intent":{"name":"translate"}})", "application/json",
       "ok:Hi|translate"},
      {"no intent", 200, R"({"result":{"text":"Hi"}})", "application/json", "ok:Hi|none"},
      {"intent name not a string", 200, R"({"result":{"text":"Hi"},"resolved_intent":{"name":5}})",
       "application/json", "ok:Hi|none"},
      {"empty intent name kept", 200, R"({"result":{"text":"Hi"},"resolved_intent":{"name":""}})",
       "application/json", "ok:Hi|"},
      {"404 with a plain-text body", 404, "no such route", "text/plain", "命令请求失败: HTTP 404 - no such route"},
      {"error body echoing the token", 500, R"({"echo":"tok-secret"})", "application/json",
       R"(命令请求失败: HTTP 500 - {"echo":"[redacted]"})"},
      {"body not JSON", 200, "<html>", "text/html", "命令响应解析失败: …"},
      {"empty text", 200, R"({"result":{"text":""},"x":1})", "application/json",
       R"(命令结果为空: {"result":{"text":""},"x":1})"},
      {"text not a string", 200, R"({"result":{"text":3}})", "application/json", R"(命令结果为空: {"result":{"text":3}})"},
      {"no result", 200, R"({})", "application/json", "命令结果为空: {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSpeechServer server;
    answer(server, c.status, c.body, c.type);
    testing::LogCapture logs;
    auto r = ask(server.base_url());
    const std::string got = r ? "ok:" + r->text + "|" + r->intent.value_or("none") : r.error();
    if (c.outcome.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so its size is subtracted instead of one.
      EXPECT_TRUE(got.starts_with(c.outcome.substr(0, c.outcome.size() - std::string_view("…").size()))) << got;
      EXPECT_EQ(got.find("<html>"), std::string::npos) << got;  // a parse error never echoes its input
    } else {
      EXPECT_EQ(got, c.outcome);
    }
    if (r) {
      // The successful cases all answer Hi, hence the fixed count of 2 chars. An empty intent name
      // is logged as Some("") and a missing one as None.
      EXPECT_TRUE(logs.contains("[MarLune Command] done: 2 chars, intent=" +
                                (r->intent ? "Some(\"" + *r->intent + "\")" : std::string("None"))));
    }
    // Nothing the user said or selected reaches the log.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("你好世界"), std::string::npos) << line;
  }
}

TEST(Command, TransportFailureAndABodyThatBreaksOff) {
  auto r = ask("http://127.0.0.1:" + std::to_string(testing::closed_port()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("命令请求失败: ")) << r.error();
  // Both kinds of failure share the same opening words. The absence of HTTP is what tells a
  // transport failure from a status error.
  EXPECT_EQ(r.error().find("HTTP"), std::string::npos) << r.error();

  FakeSpeechServer server;
  server.on_command([](const RecordedRequest&, HttpReply& reply) {
    // Announces 100 bytes but sends 7. The status is still reported, and the partial text is left
    // out of the error.
    reply.head(502, "text/plain", 100);
    reply.write("partial");
  });
  r = ask(server.base_url());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "命令请求失败: HTTP 502 - ");
}

}  // namespace
}  // namespace marlune::api::marlune
