// Command mode end to end: a double tap over a selected text, a spoken instruction, and the
// service's result in place of the selection.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/e2e_desktop.h"
#include "injection/x_session.h"
#include "support/process.h"

namespace marlune {
namespace {

using namespace std::chrono_literals;
using testing::E2eDesktop;

// The fake service's replies, the clipboard text and the selection are all set up before the
// double tap, because the round draws on them once it begins.
TEST(CommandModeEndToEnd, DoubleTapReplacesTheSelectionWithTheResult) {
  const std::string instruction = "make it shorter";
  std::string error;
  const auto speech = testing::speak(instruction, error);
  ASSERT_FALSE(speech.empty()) << error;
  auto d = E2eDesktop::start({MARLUNE_BINARY, PASTE_TARGET}, {}, error);
  ASSERT_TRUE(d) << error;
  d->service().on_ws(testing::FakeSpeechServer::answering(instruction));
  d->service().on_rewrite_events({"data: {\"type\":\"final\",\"text\":\"Make it shorter.\"}\n"});
  d->service().on_command([](const testing::RecordedRequest&, testing::HttpReply& r) {
    r.reply(200, R"({"result":{"text":"A fast fox."},"resolved_intent":{"name":"rewrite"}})");
  });
  ASSERT_TRUE(d->ask_target("own earlier clipboard text", "owned"));
  ASSERT_TRUE(d->ask_target("select The quick brown fox jumps.", "selected"));

  ASSERT_TRUE(d->double_tap_command()) << d->log();
  d->play(speech);
  d->play_silence(300ms);
  ASSERT_TRUE(d->stop_command()) << d->log();

  // The result can reach the target only after the service has answered the command, so the
  // request is already recorded when the list is read below.
  ASSERT_TRUE(d->target().wait_line("text A fast fox.", 60s)) << d->log();
  std::vector<testing::RecordedRequest> commands;
  for (const auto& r : d->service().requests())
    if (r.target == "/v1/command") commands.push_back(r);
  // Stops the test before commands[0] is read from an empty list, and a count of 2 would mean one
  // round asked the service twice.
  ASSERT_EQ(commands.size(), 1u);
  auto body = nlohmann::json::parse(commands[0].body);
  EXPECT_EQ(body["selected_text"], "The quick brown fox jumps.");
  // The transcript goes out as spoken, "make it shorter", and not as the rewrite reply's "Make it
  // shorter."
  EXPECT_EQ(body["spoken_text"], instruction);
  // Text arriving in the target does not show that the program has finished, so both log lines are
  // awaited before the clipboard is read.
  ASSERT_TRUE(d->wait_log("Command stop: processed successfully", 1, 10s)) << d->log();
  ASSERT_TRUE(d->wait_log("Text injected successfully", 1, 10s));
  EXPECT_EQ(d->ask_target("clip", "clip"), "clip earlier clipboard text");
}

}  // namespace
}  // namespace marlune
