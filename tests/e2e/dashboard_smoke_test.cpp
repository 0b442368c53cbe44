// The real program's dashboard, driven through WebKitWebDriver under a private X server: the
// pages reach the real native commands, and each colour scheme of the system is followed, signed
// out and signed in. Leaves a screenshot of each in the build folder for a person to look at.

#include <filesystem>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "fakes/fake_auth_server.h"
#include "history/history_db.h"
#include "e2e/dashboard_sign_in.h"
#include "e2e/screens.h"
#include "support/temp_dirs.h"
#include "support/webdriver.h"
#include "support/xvfb.h"

namespace marlune {
namespace {

using nlohmann::json;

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

// Every route of the dashboard, in one scheme and language per case (so that CTest runs the
// looks side by side), saved under build/screens/ for a person to look at; each view is also
// checked for a page wider than the window, and the home page for fitting the window's opening
// size.
class DashboardScreens : public DashboardSmoke, public ::testing::WithParamInterface<testing::Look> {
 protected:
  void TearDown() override {
    DashboardSmoke::TearDown();
    testing::forget_look();
  }
};

TEST_P(DashboardScreens, EveryPage) {
  testing::FakeAuthServer auth;
  setenv("MARLUNE_SUPABASE_URL", auth.base_url().c_str(), 1);
  setenv("MARLUNE_SUPABASE_ANON_KEY", "anon-key", 1);
  const auto screens = testing::screens_dir(MARLUNE_BUILD_DIR);
  const testing::Look& look = GetParam();
  const std::string name = look.name();
  look.apply();
  {
    // The guide shows only to an account without dictations.
    auto db = history::HistoryDb::open_at(dirs_.app_config());
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE((*db)->clear());
  }
  testing::WebDriverSession driver(MARLUNE_BINARY, {"--automation"});
  ASSERT_TRUE(driver.ok()) << driver.created().dump();
  ASSERT_EQ(driver.script("return navigator.language.slice(0, 2);"), std::string(look.lang));
  const auto shot = [&](const std::string& view) {
    // Nothing moving but what loops, nothing wider than the window.
    ASSERT_TRUE(driver.until("return document.getAnimations().every((a) => a.playState !== 'running' ||"
                             " a.effect?.getTiming().iterations === Infinity);"))
        << view;
    EXPECT_EQ(driver.script("return document.documentElement.scrollWidth <= innerWidth;"), true) << view;
    const auto file = screens / ("dashboard-" + view + "-" + name + ".png");
    EXPECT_TRUE(driver.save_screenshot(file)) << file;
  };
  const auto go = [&](const std::string& hash, const std::string& ready) {
    driver.script("location.hash = " + json(hash).dump() + "; return true;");
    ASSERT_TRUE(driver.until("return !!document.querySelector(" + json(ready).dump() + ");")) << hash << "\n"
                                                                                             << driver.page_text();
  };

  // Signed out: each run starts signed out, whatever the last one left.
  (void)driver.call("auth_logout", json::object());
  driver.script("setTimeout(() => { history.replaceState(null, '', location.pathname + '#/login'); location.reload(); }, 0); return true;");
  ASSERT_TRUE(driver.until("const card = document.querySelector('.login-card');"
                           "return location.hash === '#/login' && !!card && getComputedStyle(card).opacity === '1';"))
      << driver.page_text();
  shot("login");

  // A new account: the guide, step by step, each demo before and after its answer.
  auto signed_in = driver.call("auth_login_password", {{"email", testing::FakeAuthServer::kUser}, {"password", testing::FakeAuthServer::kPassword}});
  ASSERT_TRUE(signed_in.contains("ok")) << signed_in.dump();
  ASSERT_EQ(driver.call("set_onboarding_completed", {{"completed", false}}), (json{{"ok", nullptr}}));
  driver.script("setTimeout(() => { history.replaceState(null, '', location.pathname + '#/onboarding'); location.reload(); }, 0); return true;");
  ASSERT_TRUE(driver.until("return !!document.querySelector('.onboarding-audio-bars');")) << driver.page_text();
  shot("onboarding-1-microphone");
  const std::string next = "const b = document.querySelector('.onboarding-btn-primary'); if (!b || b.disabled) return false; b.click(); return true;";
  ASSERT_TRUE(driver.until(next));
  ASSERT_TRUE(driver.until("return !!document.querySelector('.onboarding-keyboard');"));
  shot("onboarding-2-trigger-key");
  for (const char* demo : {"3-polish", "4-command", "5-translation"}) {
    ASSERT_TRUE(driver.until(next));
    ASSERT_TRUE(driver.until("return !!document.querySelector('.onboarding-chat-card');"));
    shot(std::string("onboarding-") + demo);
    // A failed dictation answers with the demo's sample at once.
    driver.script("window.__MARLUNE_INTERNALS__.call('event', 'emit', {event: 'recording-error', payload: 'x'}); return true;");
    ASSERT_TRUE(driver.until("const b = document.querySelector('.onboarding-btn-primary'); return !!b && !b.disabled;"));
    shot(std::string("onboarding-") + demo + "-result");
  }
  ASSERT_TRUE(driver.until(next));
  ASSERT_TRUE(driver.until("return !!document.querySelector('.onboarding-ready-btn');"));
  shot("onboarding-6-ready");

  // Dictations of several days, then the frame's pages.
  {
    auto db = history::HistoryDb::open_at(dirs_.app_config());
    ASSERT_TRUE(db) << db.error();
    const char* texts[][3] = {
        {"hello team the meeting moves to ten", "Hello team, the meeting moves to ten.", "Email"},
        {"帮我写一句感谢的话", "非常感谢您这段时间的帮助与支持。", "Chat"},
        {"fix the null check in parse config", "Fix the null check in parseConfig().", "Code"},
        {"draft the summary for the quarterly report with the three figures", "Draft the summary for the quarterly report with the three figures.", "Document"},
        {"remember to buy milk", "Remember to buy milk.", ""},
    };
    int day = 0;
    for (const auto& t : texts) {
      auto e = (*db)->insert(t[0], t[1], t[2], "user-1");
      ASSERT_TRUE(e) << e.error();
      const std::string sql = "UPDATE history SET created_at = datetime('now', 'localtime', '-" + std::to_string(day) +
                              " days', '-" + std::to_string(day * 3) + " hours') WHERE id = " + std::to_string(e->id);
      (*db)->with_connection([&](sqlite3* conn) { return sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr); });
      day += day == 0 ? 1 : 2;
    }
  }
  ASSERT_EQ(driver.call("set_onboarding_completed", {{"completed", true}}), (json{{"ok", nullptr}}));
  driver.script("setTimeout(() => { history.replaceState(null, '', location.pathname + '#/'); location.reload(); }, 0); return true;");
  ASSERT_TRUE(driver.until("return !!document.querySelector('.page-home .stats-hero-value');")) << driver.page_text();
  EXPECT_EQ(driver.script("const m = document.querySelector('.dashboard-main'); return m.scrollHeight <= m.clientHeight;"), true);
  shot("home");
  go("#/history", ".timeline-item");
  shot("history");
  go("#/settings", ".page-settings .hotkey-chip");
  shot("settings");
  go("#/hotwords/edit", ".hotword-field-input");
  // Typed in lower case: WebDriver types capitals as plain letters under the Chinese locale.
  const std::string term = "korrimel " + name;
  driver.type(".hotword-field-input", term);
  shot("hotwords-editor");
  driver.click(".hotword-save-btn");
  ASSERT_TRUE(driver.until("return location.hash === '#/hotwords' && [...document.querySelectorAll('.hw-term')]"
                           ".some((e) => e.textContent === " + json(term).dump() + ");"))
      << driver.page_text();
  shot("hotwords");
  go("#/feedback", "#feedback-content");
  driver.type("#feedback-content", "The island stays after the paste.");
  driver.script(
      "const c = document.createElement('canvas'); c.width = 320; c.height = 200;"
      "const g = c.getContext('2d'); g.fillStyle = '#0a84ff'; g.fillRect(0, 0, 320, 200); g.fillStyle = '#fff'; g.fillRect(40, 40, 120, 60);"
      "c.toBlob((b) => { const dt = new DataTransfer(); dt.items.add(new File([b], 'screen.png', { type: 'image/png' }));"
      "  document.querySelector('#feedback-content').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true })); });"
      "return true;");
  ASSERT_TRUE(driver.until("return document.querySelectorAll('.image-preview img').length === 1 &&"
                           " document.querySelector('.image-preview img').complete;"))
      << driver.page_text();
  shot("feedback");
  go("#/account", ".sign-out-btn");
  shot("account");
}

INSTANTIATE_TEST_SUITE_P(EachLook, DashboardScreens, ::testing::ValuesIn(testing::every_look()), testing::look_name);

}  // namespace
}  // namespace marlune
