// The real program's dashboard, driven through WebKitWebDriver under a private X server: the
// pages reach the real native commands, and each colour scheme of the system is followed.
// Leaves a screenshot per scheme in the build folder for a person to look at.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fstream>

#include "support/process.h"
#include "support/temp_dirs.h"
#include "support/webdriver.h"
#include "support/xvfb.h"

namespace marlune {
namespace {

using namespace std::chrono_literals;

// A WebDriver screenshot is Base64 text of a PNG.
bool save_png(const std::string& base64, const std::filesystem::path& path) {
  std::string bytes(base64.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(base64.data()), static_cast<int>(base64.size()));
  if (n < 0) return false;
  bytes.resize(static_cast<size_t>(n) - (base64.ends_with("==") ? 2 : base64.ends_with("=") ? 1 : 0));
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

class DashboardSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb did not start";
    // Nothing leaves the machine: no analytics key, an account service that is not there.
    setenv("MARLUNE_ANALYTICS_KEY", "", 1);
    setenv("MARLUNE_SUPABASE_URL", "http://127.0.0.1:9", 1);
    unsetenv("PULSE_SERVER");
  }
  void TearDown() override {
    unsetenv("MARLUNE_ANALYTICS_KEY");
    unsetenv("MARLUNE_SUPABASE_URL");
    unsetenv("GTK_THEME");
  }

  // Runs `script` (a function body returning a value) in the page until it returns true.
  static bool page_eventually(testing::WebDriverSession& driver, const std::string& script) {
    return testing::eventually(
        [&] { return driver.post("/execute/sync", {{"script", script}, {"args", nlohmann::json::array()}}) == true; }, 30s);
  }
  static nlohmann::json page_value(testing::WebDriverSession& driver, const std::string& script) {
    return driver.post("/execute/sync", {{"script", script}, {"args", nlohmann::json::array()}});
  }

  testing::TempDirs dirs_;
  testing::Xvfb xvfb_{"1440x900x24"};
};

TEST_F(DashboardSmoke, SignedOutShowsTheSignInPageInEachScheme) {
  struct Case {
    std::string_view scheme;
    const char* gtk_theme;
    std::string_view page_colour;
  };
  for (const Case& c : {Case{"light", "Adwaita", "rgb(238, 238, 238)"}, Case{"dark", "Adwaita:dark", "rgb(22, 22, 24)"}}) {
    SCOPED_TRACE(c.scheme);
    setenv("GTK_THEME", c.gtk_theme, 1);
    testing::WebDriverSession driver(MARLUNE_BINARY, {"--automation"});
    ASSERT_TRUE(driver.ok()) << driver.created().dump();
    EXPECT_EQ(page_value(driver, "return window.__MARLUNE_INTERNALS__.label;"), "dashboard");
    // Nobody is signed in: the guard sends the dashboard to the sign-in page.
    // Computing the card's style starts its entry animation, which then has to have ended.
    ASSERT_TRUE(page_eventually(driver,
                                "const card = document.querySelector('.login-card');"
                                "return location.hash === '#/login' && !!card && getComputedStyle(card).opacity === '1' &&"
                                " document.getAnimations().length === 0;"))
        << page_value(driver, "return location.href + ' ' + document.body.innerHTML.slice(0, 300);").dump();
    EXPECT_EQ(page_value(driver, "return document.querySelectorAll('.login-btn:not(:disabled)').length;"), 2);
    EXPECT_EQ(page_value(driver, "return getComputedStyle(document.querySelector('.login-page')).backgroundColor;"),
              c.page_colour);
    EXPECT_EQ(page_value(driver, "return document.querySelector('.login-logo img').naturalWidth;"), 128);
    // Two frames later the final look has been painted.
    driver.post("/execute/async",
                {{"script", "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));"},
                 {"args", nlohmann::json::array()}});
    const auto shot = driver.get("/screenshot");
    ASSERT_TRUE(shot.is_string());
    const auto file = std::filesystem::path(MARLUNE_BUILD_DIR) / ("dashboard-" + std::string(c.scheme) + ".png");
    EXPECT_TRUE(save_png(shot.get<std::string>(), file)) << file;
  }
}

}  // namespace
}  // namespace marlune
