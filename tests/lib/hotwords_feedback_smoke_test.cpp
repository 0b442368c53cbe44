// The real program's hotword editor and feedback form, driven through WebKitWebDriver under a
// private X server with a fresh home, signed in against the fake account backend: a hotword
// added in the editor reaches the list and settings.json, a feedback with one image reaches the
// backend the program is configured with.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/fake_auth_server.h"
#include "support/process.h"
#include "support/temp_dirs.h"
#include "support/webdriver.h"
#include "support/xvfb.h"

namespace marlune {
namespace {

using nlohmann::json;
using testing::FakeAuthServer;
using testing::WebDriverSession;

// The key WebDriver names a found element by.
constexpr const char* kElement = "element-6066-11e4-a52e-4f735466cecf";

// The image the page pastes: 300 bytes, byte i = i * 7 mod 256.
std::string image_bytes() {
  // Since 7 and 256 share no factor, the first 256 bytes hold every byte value once, zero
  // included, so an upload that handled the image as text would not match. Byte 37 is 259 mod 256
  // = 3. The paste script in the test repeats this formula and must change with it.
  std::string out(300, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 7) % 256);
  return out;
}

class HotwordsFeedbackSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb did not start";
    // The program takes its backend and keys from the environment, so these are set before the
    // test body creates its session.
    setenv("MARLUNE_SUPABASE_URL", auth_.base_url().c_str(), 1);
    setenv("MARLUNE_SUPABASE_ANON_KEY", "anon-key", 1);
    setenv("MARLUNE_ANALYTICS_KEY", "", 1);
    unsetenv("PULSE_SERVER");
  }
  void TearDown() override {
    for (const char* v : {"MARLUNE_SUPABASE_URL", "MARLUNE_SUPABASE_ANON_KEY", "MARLUNE_ANALYTICS_KEY"}) unsetenv(v);
  }

  // The script runs as a function body: what it returns comes back as JSON, and a script without a
  // return gives null.
  static json run(WebDriverSession& d, const std::string& script) {
    return d.post("/execute/sync", {{"script", script}, {"args", json::array()}});
  }
  static bool page_eventually(WebDriverSession& d, const std::string& script) {
    // Just JSON true ends the wait; a truthy element or count does not, so the scripts turn their
    // answer into a boolean.
    return testing::eventually([&] { return run(d, script) == true; }, std::chrono::seconds(30));
  }
  static std::string element(WebDriverSession& d, const std::string& css) {
    auto found = d.post("/element", {{"using", "css selector"}, {"value", css}});
    // No match gives an empty id at once, without waiting. The test therefore waits for a form to
    // appear before it types or clicks, as an empty id would make a path that names no element.
    return found.is_object() && found.contains(kElement) ? found[kElement].get<std::string>() : "";
  }
  static void type(WebDriverSession& d, const std::string& css, const std::string& text) {
    d.post("/element/" + element(d, css) + "/value", {{"text", text}});
  }
  // WebDriver wants a JSON object as the body even for a command without parameters.
  static void click(WebDriverSession& d, const std::string& css) { d.post("/element/" + element(d, css) + "/click", json::object()); }
  static std::string page_text(WebDriverSession& d) {
    return run(d, "return location.href + ' ' + document.body.innerText.slice(0, 400);").dump();
  }

  std::vector<testing::AuthRequest> requests_to(std::string_view prefix) const {
    std::vector<testing::AuthRequest> out;
    // Matches the start of the target whatever the method, and keeps the order of the backend's
    // list.
    for (const auto& r : auth_.requests())
      if (r.target.rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  }

  // Built before SetUp, which needs the display and the backend's address, and destroyed after the
  // session, which is local to the test body.
  testing::TempDirs dirs_;
  testing::Xvfb xvfb_{"1440x900x24"};
  FakeAuthServer auth_;
};

TEST_F(HotwordsFeedbackSmoke, AHotwordFromTheEditorAndAFeedbackWithOneImage) {
  // Both answers are in place before the program starts, so no request can arrive ahead of its
  // reply.
  auth_.reply("POST", "/functions/v1/hotwords", 200, "[]");
  auth_.reply("POST", "/functions/v1/create-feedback", 200, R"({"success":true,"data":{"id":"fb-1"}})");
  WebDriverSession driver(MARLUNE_BINARY, {"--automation"});
  ASSERT_TRUE(driver.ok()) << driver.created().dump();

  // Signed in, first-run guide done; the page then starts afresh and passes its guard.
  ASSERT_EQ(driver.call("auth_login_password", {{"email", FakeAuthServer::kUser}, {"password", FakeAuthServer::kPassword}})
                .contains("ok"),
            true);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  ASSERT_EQ(driver.call("set_onboarding_completed", {{"completed", true}}), (json{{"ok", nullptr}}));
  // The mark on window disappears with the old document, which tells the new page from the old
  // one, itself already 'complete'. The timeout lets this script return before the reload tears
  // its page down.
  run(driver,
      "window.__before_reload = true;"
      "setTimeout(() => { history.replaceState(null, '', location.pathname + '#/'); location.reload(); }, 0);");
  ASSERT_TRUE(page_eventually(driver, "return !window.__before_reload && document.readyState === 'complete';"));
  ASSERT_TRUE(page_eventually(driver, "return !!document.querySelector('.sidebar');")) << page_text(driver);

  // The editor: a term with blanks around it, saved with the button.
  run(driver, "location.hash = '#/hotwords/edit';");
  ASSERT_TRUE(page_eventually(driver, "return !!document.querySelector('.hotword-field-input');")) << page_text(driver);
  // The list must show exactly 'Korrimel', so the blanks have to be gone by then.
  type(driver, ".hotword-field-input", "  Korrimel ");
  click(driver, ".hotword-save-btn");
  ASSERT_TRUE(page_eventually(driver,
                              "return location.hash === '#/hotwords' &&"
                              " [...document.querySelectorAll('.hw-term')].some((e) => e.textContent === 'Korrimel');"))
      << page_text(driver);
  // Read without polling: the file must hold the word by the time the list shows it. Text that
  // does not parse gives a discarded value instead of an exception, and the next assertion then
  // fails.
  const auto stored = json::parse(testing::read_file(dirs_.app_config() / "settings.json"), nullptr, false);
  ASSERT_TRUE(stored.contains("user_hotwords")) << stored.dump();
  ASSERT_EQ(stored["user_hotwords"].size(), 1u);
  EXPECT_EQ(stored["user_hotwords"][0]["term"], "Korrimel");
  // The test chose neither a category nor a scene, so these are the values a plain save fills in.
  EXPECT_EQ(stored["user_hotwords"][0]["category"], "other");
  EXPECT_EQ(stored["user_hotwords"][0]["scenes"], json::array({"general"}));
  // The save started a synchronisation, which pushed the new word.
  ASSERT_TRUE(auth_.wait_for("POST", "/functions/v1/hotwords", 1));
  EXPECT_NE(requests_to("/functions/v1/hotwords")[0].body.find("Korrimel"), std::string::npos);

  // The feedback form: a message and one pasted image.
  run(driver, "location.hash = '#/feedback';");
  ASSERT_TRUE(page_eventually(driver, "return !!document.querySelector('#feedback-content');")) << page_text(driver);
  const std::string message = "The island stays after the paste.";
  type(driver, "#feedback-content", message);
  run(driver,
      "const bytes = new Uint8Array(300).map((_, i) => (i * 7) % 256);"
      "const dt = new DataTransfer();"
      "dt.items.add(new File([bytes], 'screen.png', { type: 'image/png' }));"
      "document.querySelector('#feedback-content').dispatchEvent("
      "  new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));");
  // Submitting before the preview appears could send the feedback without its image.
  ASSERT_TRUE(page_eventually(driver, "return document.querySelectorAll('.image-preview').length === 1;")) << page_text(driver);
  click(driver, ".btn-submit");
  ASSERT_TRUE(page_eventually(driver, "return !!document.querySelector('.feedback-success');")) << page_text(driver);

  const auto tokens = json::parse(testing::read_file(dirs_.app_config() / "auth" / "tokens.json"), nullptr, false);
  // A file without an access token gives "Bearer ?", so the header checks below fail instead of
  // passing on an empty value.
  const std::string bearer = "Bearer " + tokens.value("access_token", std::string("?"));
  // The success notice has been seen, so the requests are counted without a further wait.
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
  // The feedback names the image without the bucket: the target
  // "/storage/v1/object/feedback-images/user-1/…-0.png" becomes "user-1/…-0.png".
  const std::string path = uploads[0].target.substr(std::string("/storage/v1/object/feedback-images/").size());
  // The body is compared as text, so key order matters: ordered_json keeps the order of insertion,
  // where json would sort app_version first.
  nlohmann::ordered_json body;
  body["content"] = message;
  body["platform"] = "linux";
  body["app_version"] = "0.1.0";
  body["image_paths"] = json::array({path});
  EXPECT_EQ(created[0].body, body.dump());
}

}  // namespace
}  // namespace marlune
