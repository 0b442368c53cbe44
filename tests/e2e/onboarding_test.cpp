// The first-run guide end to end: a new user signed in against the fake account backend walks
// through the guide in the real program, dictating and speaking commands with the real trigger
// key, and lands on the home page; the history then lists the demo's dictation.

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/e2e_desktop.h"
#include "fakes/fake_auth_server.h"
#include "support/process.h"
#include "support/temp_dirs.h"
#include "support/webdriver.h"

namespace marlune {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::E2eDesktop;
using testing::FakeAuthServer;

const std::string kSpoken = "tell the boss i am not feeling well today";
const std::string kPolished = "Dear boss, I am not feeling well today.";
const std::string kCommandResult = "1. Tent\n2. Lamp";
const std::string kTranslation = "Let's talk on Monday.";

std::string chat_card_is(const std::string& text) {
  return "const b = document.querySelector('.onboarding-chat-body');"
         "return !!b && b.innerText === " + json(text).dump() + ";";
}
const char* const kContinue =
    "const b = document.querySelector('.onboarding-btn-primary');"
    "if (!b || b.disabled) return false; b.click(); return true;";

class OnboardingEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("MARLUNE_SUPABASE_URL", auth_.base_url().c_str(), 1);
    setenv("MARLUNE_SUPABASE_ANON_KEY", "anon-key", 1);
    setenv("MARLUNE_SITE_URL", "marlune-test-site://site.example", 1);
  }
  void TearDown() override {
    for (const char* v : {"MARLUNE_SUPABASE_URL", "MARLUNE_SUPABASE_ANON_KEY", "MARLUNE_SITE_URL"}) unsetenv(v);
  }
  // The requests to the service's command endpoint, in order.
  std::vector<json> command_requests(E2eDesktop& d) {
    std::vector<json> out;
    for (const auto& r : d.service().requests())
      if (r.target == "/v1/command") out.push_back(json::parse(r.body));
    return out;
  }
  // A double tap, the spoken words and the tap that ends the command recording. A loaded
  // machine may stretch the first tap into a short dictation (which ends in an error the demo
  // answers with its sample): the gesture is tried again once the program has seen an Escape
  // (which also ends a command recording still running) and every recording has ended.
  static bool speak_command(E2eDesktop& d, const std::vector<std::int16_t>& speech) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (d.double_tap_command()) {
        d.play(speech);
        d.play_silence(300ms);
        return d.stop_command();
      }
      d.release_trigger();
      if (!d.keys_reach_program(10s) || !d.wait_recordings_ended(30s)) return false;
    }
    return false;
  }

  // A new account signs in; the dashboard, opened again, sends it to the guide.
  static ::testing::AssertionResult open_guide(E2eDesktop& d) {
    auto signed_in = d.driver().call("auth_login_password", {{"email", FakeAuthServer::kUser}, {"password", FakeAuthServer::kPassword}});
    if (!signed_in.contains("ok")) return ::testing::AssertionFailure() << signed_in.dump();
    d.driver().post("/refresh", json::object());
    if (!d.driver().until("return location.hash === '#/onboarding' && !!document.querySelector('.onboarding-audio-bars');"))
      return ::testing::AssertionFailure() << d.log();
    return ::testing::AssertionSuccess();
  }

  FakeAuthServer auth_;
};

TEST_F(OnboardingEndToEnd, ANewUserGoesThroughTheGuideToTheHomePage) {
  std::string error;
  const auto speech = testing::speak(kSpoken, error);
  ASSERT_FALSE(speech.empty()) << error;
  auto d = E2eDesktop::start_automated(error);
  ASSERT_TRUE(d) << error;
  d->service().on_ws(testing::FakeSpeechServer::answering(kSpoken));
  d->service().on_rewrite_events({"data: {\"type\":\"delta\",\"text\":" + json(kPolished).dump() + "}\n", "data: {\"type\":\"done\"}\n"});
  d->service().on_command([](const testing::RecordedRequest& req, testing::HttpReply& r) {
    const auto spoken = json::parse(req.body).value("spoken_text", "");
    const auto text = spoken.rfind("翻译成英文", 0) == 0 ? kTranslation : kCommandResult;
    r.reply(200, json{{"result", {{"text", text}}}, {"resolved_intent", {{"name", "generate"}}}}.dump());
  });
  auto& driver = d->driver();
  ASSERT_TRUE(open_guide(*d));

  // Microphone and trigger key: the page's answers are enough.
  ASSERT_TRUE(driver.until(kContinue));
  ASSERT_TRUE(driver.until("return !!document.querySelector('.onboarding-keyboard');"));
  ASSERT_TRUE(driver.until(kContinue));

  // Polish: hold the trigger, speak, release; the polished text comes back to the card.
  ASSERT_TRUE(driver.until("return document.querySelector('.onboarding-step-title')?.innerText === 'Polish';"));
  ASSERT_TRUE(d->press_trigger()) << d->log();
  d->play(speech);
  d->play_silence(300ms);
  d->release_trigger();
  ASSERT_TRUE(driver.until(chat_card_is(kPolished), 60s)) << d->log();
  // The text is pasted into the window in front too; keys right after the program's own paste
  // chord count as its own, so the next gesture waits until the test's keys count again.
  ASSERT_TRUE(d->wait_log("Hotkey stop: processed successfully", 1, 30s)) << d->log();
  ASSERT_TRUE(d->keys_reach_program(10s)) << d->log();
  ASSERT_TRUE(driver.until(kContinue));

  // Command: a double tap; the result is shown, not pasted, and the request is the plain words.
  ASSERT_TRUE(driver.until("return document.querySelector('.onboarding-step-title')?.innerText === 'Command';"));
  ASSERT_TRUE(speak_command(*d, speech)) << d->log();
  ASSERT_TRUE(driver.until(chat_card_is(kCommandResult), 60s)) << d->log();
  ASSERT_TRUE(driver.until(kContinue));

  // Translation: the onboarding instruction goes in front of the spoken words.
  ASSERT_TRUE(driver.until("return document.querySelector('.onboarding-step-title')?.innerText === 'Translation';"));
  ASSERT_TRUE(speak_command(*d, speech)) << d->log();
  ASSERT_TRUE(driver.until(chat_card_is(kTranslation), 60s)) << d->log();
  const auto commands = command_requests(*d);
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0]["spoken_text"], kSpoken);
  EXPECT_EQ(commands[1]["spoken_text"], "翻译成英文：" + kSpoken);
  ASSERT_TRUE(driver.until(kContinue));

  // The finish: onboarding is stored for this account and the home page opens.
  ASSERT_TRUE(driver.until("const b = document.querySelector('.onboarding-ready-btn'); if (!b) return false; b.click(); return true;"));
  ASSERT_TRUE(driver.until("return location.hash === '#/' && !!document.querySelector('.page-home .stats-hero');")) << d->log();
  const auto stored = json::parse(testing::read_file(std::filesystem::path(d->app_config_dir()) / "settings.json"));
  EXPECT_EQ(stored["onboarding_completed_users"], (json{{"user-1", true}}));
  EXPECT_EQ(driver.call("get_onboarding_completed", json::object()), (json{{"ok", true}}));

  // The history lists the demo's dictation.
  driver.script("location.hash = '#/history'; return true;");
  ASSERT_TRUE(driver.until("return [...document.querySelectorAll('.timeline-polished')].some((e) => e.innerText === " +
                             json(kPolished).dump() + ");"))
      << driver.script("return document.querySelector('.page-history')?.innerText ?? location.hash;").dump();
}

// Closing the dashboard only hides it: on the trigger-key step the key must not stay dead for
// the rest of the desktop, and the step takes it again when the dashboard is shown.
TEST_F(OnboardingEndToEnd, ClosedOnTheTriggerKeyStepTheKeyDictatesInAnotherWindow) {
  std::string error;
  auto d = E2eDesktop::start_automated(error);
  ASSERT_TRUE(d) << error;
  auto& driver = d->driver();
  ASSERT_TRUE(open_guide(*d));
  ASSERT_TRUE(driver.until(kContinue));
  ASSERT_TRUE(driver.until("return !!document.querySelector('.onboarding-keyboard');"));
  ASSERT_TRUE(d->wait_log("[onboarding] set_hotkey_suppressed = true", 1, 30s)) << d->log();

  // The same hide as the window's close button.
  ASSERT_EQ(driver.call("hide_dashboard", json::object()), (json{{"ok", nullptr}}));
  ASSERT_TRUE(d->wait_log("[onboarding] set_onboarding_active = false", 1, 30s)) << d->log();
  ASSERT_TRUE(d->target_focused(10s));
  ASSERT_TRUE(d->press_trigger()) << d->log();
  d->release_trigger();

  // Shown again on the same step: the guide and the key test hold the key again.
  ASSERT_EQ(driver.call("show_dashboard", json::object()), (json{{"ok", nullptr}}));
  ASSERT_TRUE(d->wait_log("[onboarding] set_onboarding_active = true", 2, 30s)) << d->log();
  ASSERT_TRUE(d->wait_log("[onboarding] set_hotkey_suppressed = true", 2, 30s)) << d->log();
  EXPECT_EQ(driver.script("return !!document.querySelector('.onboarding-keyboard');"), true);
  const auto ignored = d->log_count("Hotkey: suppressed (hotkey_suppressed=true)");
  // The gesture rules drop a press within 300 ms of the last trigger action (their debounce):
  // this press comes after it, however fast the steps above ran.
  std::this_thread::sleep_for(400ms);
  d->key(testing::kRightAlt, true);
  d->key(testing::kRightAlt, false);
  EXPECT_TRUE(d->wait_log("Hotkey: suppressed (hotkey_suppressed=true)", ignored + 1, 30s)) << d->log();
}

}  // namespace
}  // namespace marlune
