// The real program's dashboard, driven through WebKitWebDriver under a private X server: the
// pages reach the real native commands, and each colour scheme of the system is followed, signed
// out and signed in. Leaves a screenshot of each in the build folder for a person to look at.

#include <gtest/gtest.h>

#include "fakes/fake_auth_server.h"
#include "lib/dashboard_sign_in.h"
#include "support/temp_dirs.h"
#include "support/webdriver.h"
#include "support/xvfb.h"

namespace marlune {
namespace {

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
    unsetenv("MARLUNE_SUPABASE_ANON_KEY");
    unsetenv("GTK_THEME");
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
    EXPECT_EQ(driver.script("return window.__MARLUNE_INTERNALS__.label;"), "dashboard");
    // Nobody is signed in: the guard sends the dashboard to the sign-in page.
    // Computing the card's style starts its entry animation, which then has to have ended.
    ASSERT_TRUE(driver.until("const card = document.querySelector('.login-card');"
                             "return location.hash === '#/login' && !!card && getComputedStyle(card).opacity === '1' &&"
                             " document.getAnimations().length === 0;"))
        << driver.page_text();
    EXPECT_EQ(driver.script("return document.querySelectorAll('.login-btn:not(:disabled)').length;"), 2);
    EXPECT_EQ(driver.script("return getComputedStyle(document.querySelector('.login-page')).backgroundColor;"),
              c.page_colour);
    EXPECT_EQ(driver.script("return document.querySelector('.login-logo img').naturalWidth;"), 128);
    const auto file = std::filesystem::path(MARLUNE_BUILD_DIR) / ("dashboard-signed-out-" + std::string(c.scheme) + ".png");
    EXPECT_TRUE(driver.save_screenshot(file)) << file;
  }
}

TEST_F(DashboardSmoke, SignedInShowsTheFrameWithTheSidebarInEachScheme) {
  testing::FakeAuthServer auth;
  setenv("MARLUNE_SUPABASE_URL", auth.base_url().c_str(), 1);
  setenv("MARLUNE_SUPABASE_ANON_KEY", "anon-key", 1);
  struct Case {
    std::string_view scheme;
    const char* gtk_theme;
    std::string_view page_colour;
    // Signed in from the page; otherwise the start restores the session the first case stored.
    bool sign_in;
  };
  for (const Case& c : {Case{"light", "Adwaita", "rgb(245, 245, 247)", true},
                        Case{"dark", "Adwaita:dark", "rgb(22, 22, 24)", false}}) {
    SCOPED_TRACE(c.scheme);
    setenv("GTK_THEME", c.gtk_theme, 1);
    testing::WebDriverSession driver(MARLUNE_BINARY, {"--automation"});
    ASSERT_TRUE(driver.ok()) << driver.created().dump();
    if (c.sign_in) {
      ASSERT_TRUE(testing::sign_in_dashboard(driver));
    }
    // The home page in the frame (at "#/", or at no route on a fresh start): the sidebar with its
    // entries, home marked, the user's row.
    ASSERT_TRUE(driver.until(
        "return ['', '#/'].includes(location.hash) && !!document.querySelector('.sidebar .sidebar-user') &&"
        " !!document.querySelector('.dashboard-main .page-home') && document.getAnimations().length === 0;"))
        << driver.page_text();
    EXPECT_EQ(driver.script("return [...document.querySelectorAll('.sidebar-nav .nav-item')].map((a) => a.getAttribute('href'));"),
              nlohmann::json({"#/", "#/history", "#/settings", "#/account"}));
    EXPECT_EQ(driver.script("return [...document.querySelectorAll('.nav-item.active')].map((a) => a.getAttribute('href'));"),
              nlohmann::json({"#/"}));
    EXPECT_EQ(driver.script("return document.querySelector('.sidebar-user .user-name').textContent;"), "Test User");
    EXPECT_EQ(driver.script("return getComputedStyle(document.querySelector('.dashboard-main')).backgroundColor;"),
              c.page_colour);
    if (!c.sign_in) {
      // The restore at start asks the page to sync the vocabulary, however early it finishes.
      EXPECT_TRUE(auth.wait_for("GET", "/functions/v1/hotwords", 1, std::chrono::seconds(30)));
    }
    const auto file = std::filesystem::path(MARLUNE_BUILD_DIR) / ("dashboard-signed-in-" + std::string(c.scheme) + ".png");
    EXPECT_TRUE(driver.save_screenshot(file)) << file;
  }
}

}  // namespace
}  // namespace marlune
