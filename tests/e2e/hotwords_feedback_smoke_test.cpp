// The real program's hotword pages and feedback form, driven through WebKitWebDriver under a
// private X server with a fresh home, signed in against the fake account backend: a hotword
// added in the editor reaches the list and settings.json, and through the account's cloud copy a
// second home; a feedback with one image reaches the backend the program is configured with.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/fake_auth_server.h"
#include "e2e/dashboard_sign_in.h"
#include "support/process.h"
#include "support/temp_dirs.h"
#include "support/webdriver.h"
#include "support/xvfb.h"

namespace marlune {
namespace {

using nlohmann::json;
using testing::FakeAuthServer;
using testing::WebDriverSession;

// The image the page pastes: 300 bytes, byte i = i * 7 mod 256.
std::string image_bytes() {
  std::string out(300, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 7) % 256);
  return out;
}

class HotwordsFeedbackSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb did not start";
    setenv("MARLUNE_SUPABASE_URL", auth_.base_url().c_str(), 1);
    setenv("MARLUNE_SUPABASE_ANON_KEY", "anon-key", 1);
    setenv("MARLUNE_ANALYTICS_KEY", "", 1);
    unsetenv("PULSE_SERVER");
  }
  void TearDown() override {
    for (const char* v : {"MARLUNE_SUPABASE_URL", "MARLUNE_SUPABASE_ANON_KEY", "MARLUNE_ANALYTICS_KEY"}) unsetenv(v);
  }

  // Types `text` into the open hotword editor and saves it; fails unless the list then shows `term`.
  static ::testing::AssertionResult save_in_editor(WebDriverSession& d, const std::string& text, const std::string& term) {
    if (!d.until("return !!document.querySelector('.hotword-field-input');"))
      return ::testing::AssertionFailure() << "no editor: " << d.page_text();
    d.type(".hotword-field-input", text);
    d.click(".hotword-save-btn");
    if (!d.until("return location.hash === '#/hotwords' && [...document.querySelectorAll('.hw-term')]"
                 ".some((e) => e.textContent === " + json(term).dump() + ");"))
      return ::testing::AssertionFailure() << "not listed: " << d.page_text();
    return ::testing::AssertionSuccess();
  }

  std::vector<testing::AuthRequest> requests_to(std::string_view prefix) const {
    std::vector<testing::AuthRequest> out;
    for (const auto& r : auth_.requests())
      if (r.target.rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  }

  testing::TempDirs dirs_;
  testing::Xvfb xvfb_{"1440x900x24"};
  FakeAuthServer auth_;
};

TEST_F(HotwordsFeedbackSmoke, AHotwordFromTheEditorAndAFeedbackWithOneImage) {
  auth_.reply("POST", "/functions/v1/create-feedback", 200, R"({"success":true,"data":{"id":"fb-1"}})");
  WebDriverSession driver(MARLUNE_BINARY, {"--automation"});
  ASSERT_TRUE(driver.ok()) << driver.created().dump();

  ASSERT_TRUE(testing::sign_in_dashboard(driver));

  // The editor: a term with blanks around it, saved with the button.
  driver.script("location.hash = '#/hotwords/edit';");
  ASSERT_TRUE(save_in_editor(driver, "  Korrimel ", "Korrimel"));
  const auto stored = json::parse(testing::read_file(dirs_.app_config() / "settings.json"), nullptr, false);
  ASSERT_TRUE(stored.contains("user_hotwords")) << stored.dump();
  ASSERT_EQ(stored["user_hotwords"].size(), 1u);
  EXPECT_EQ(stored["user_hotwords"][0]["term"], "Korrimel");
  EXPECT_EQ(stored["user_hotwords"][0]["category"], "other");
  EXPECT_EQ(stored["user_hotwords"][0]["scenes"], json::array({"general"}));
  // The save started a synchronisation, which pushed the new word.
  ASSERT_TRUE(auth_.wait_for("POST", "/functions/v1/hotwords", 1));
  EXPECT_NE(requests_to("/functions/v1/hotwords")[0].body.find("Korrimel"), std::string::npos);

  // The feedback form: a message and one pasted image.
  driver.script("location.hash = '#/feedback';");
  ASSERT_TRUE(driver.until("return !!document.querySelector('#feedback-content');")) << driver.page_text();
  const std::string message = "The island stays after the paste.";
  driver.type("#feedback-content", message);
  driver.script(
      "const bytes = new Uint8Array(300).map((_, i) => (i * 7) % 256);"
      "const dt = new DataTransfer();"
      "dt.items.add(new File([bytes], 'screen.png', { type: 'image/png' }));"
      "document.querySelector('#feedback-content').dispatchEvent("
      "  new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));");
  ASSERT_TRUE(driver.until("return document.querySelectorAll('.image-preview').length === 1;")) << driver.page_text();
  driver.click(".btn-submit");
  ASSERT_TRUE(driver.until("return !!document.querySelector('.feedback-success');")) << driver.page_text();

  const auto tokens = json::parse(testing::read_file(dirs_.app_config() / "auth" / "tokens.json"), nullptr, false);
  const std::string bearer = "Bearer " + tokens.value("access_token", std::string("?"));
  const auto uploads = requests_to("/storage/v1/object/");
  ASSERT_EQ(uploads.size(), 1u);
  const std::string folder = "/storage/v1/object/feedback-images/user-1/";
  ASSERT_EQ(uploads[0].target.rfind(folder, 0), 0u) << uploads[0].target;
  EXPECT_TRUE(uploads[0].target.ends_with("-0.png")) << uploads[0].target;
  EXPECT_EQ(uploads[0].method, "POST");
  EXPECT_EQ(uploads[0].header("Authorization"), bearer);
  EXPECT_EQ(uploads[0].header("apikey"), "anon-key");
  EXPECT_EQ(uploads[0].header("Content-Type"), "image/png");
  EXPECT_EQ(uploads[0].body, image_bytes());

  const auto created = requests_to("/functions/v1/create-feedback");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].header("Authorization"), bearer);
  EXPECT_EQ(created[0].header("Content-Type"), "application/json");
  const std::string path = uploads[0].target.substr(std::string("/storage/v1/object/feedback-images/").size());
  nlohmann::ordered_json body;
  body["content"] = message;
  body["platform"] = "linux";
  body["app_version"] = "0.1.0";
  body["image_paths"] = json::array({path});
  EXPECT_EQ(created[0].body, body.dump());
}

TEST_F(HotwordsFeedbackSmoke, AHotwordAddedInOneHomeReachesAnotherSignedIntoTheSameAccount) {
  // The instance lock lives in each home's runtime folder, so two homes could run side by side;
  // one after the other spares a small machine two web engines at once.
  const auto first_settings = dirs_.app_config() / "settings.json";
  {
    WebDriverSession driver(MARLUNE_BINARY, {"--automation"});
    ASSERT_TRUE(driver.ok()) << driver.created().dump();
    ASSERT_TRUE(testing::sign_in_dashboard(driver));
    driver.script("location.hash = '#/hotwords';");
    ASSERT_TRUE(driver.until("return !!document.querySelector('.btn-add-hotword:not(:disabled)');")) << driver.page_text();
    driver.click(".btn-add-hotword");
    ASSERT_TRUE(save_in_editor(driver, "Korrimel", "Korrimel"));
    // The save's sync pushes the word, which then counts as in step with the cloud, and pulls.
    ASSERT_TRUE(auth_.wait_for("GET", "/functions/v1/hotwords", 1, std::chrono::seconds(30)));
    ASSERT_TRUE(testing::eventually(
        [&] {
          const auto s = json::parse(testing::read_file(first_settings), nullptr, false);
          return s.contains("user_hotwords") && s["user_hotwords"].size() == 1 &&
                 s["user_hotwords"][0].value("needs_sync", true) == false;
        },
        std::chrono::seconds(30)))
        << testing::read_file(first_settings);
  }
  const auto first = json::parse(testing::read_file(first_settings), nullptr, false);
  ASSERT_EQ(first["user_hotwords"].size(), 1u) << first.dump();
  EXPECT_EQ(first["user_hotwords"][0]["term"], "Korrimel");
  EXPECT_EQ(first["user_hotwords"][0]["needs_sync"], false);

  testing::TempDirs second;  // another home; the first one's variables come back with its end
  {
    WebDriverSession driver(MARLUNE_BINARY, {"--automation"});
    ASSERT_TRUE(driver.ok()) << driver.created().dump();
    ASSERT_TRUE(testing::sign_in_dashboard(driver));
    // What the dashboard runs when the program asks it to sync: nothing to push, the word pulled.
    EXPECT_EQ(driver.call("sync_hotwords", json::object()), json::parse(R"({"ok":{"pushed":0,"pulled":1}})"));
    driver.script("location.hash = '#/hotwords';");
    ASSERT_TRUE(driver.until("return [...document.querySelectorAll('.hw-term')].map((e) => e.textContent)"
                             ".join() === 'Korrimel';"))
        << driver.page_text();
  }
  // The second home pulled everything (it had nothing in step yet) and pushed nothing.
  EXPECT_EQ(auth_.count("POST", "/functions/v1/hotwords"), 1u);
  EXPECT_EQ(auth_.count("GET", "/functions/v1/hotwords"), 2u) << json(auth_.lines()).dump();
  const auto copy = json::parse(testing::read_file(second.app_config() / "settings.json"), nullptr, false);
  ASSERT_TRUE(copy.contains("user_hotwords")) << copy.dump();
  EXPECT_EQ(copy["user_hotwords"], first["user_hotwords"]);
}

}  // namespace
}  // namespace marlune
