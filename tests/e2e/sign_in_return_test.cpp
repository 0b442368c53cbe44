// The browser sign-in's way back on a desktop of its own: a fresh home with no installed entry,
// the program run from the build tree, and sign-in returns opened as a browser opens them
// (`gio open`, through the desktop's handler of "marlune://" links).

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/e2e_desktop.h"
#include "fakes/fake_auth_server.h"
#include "support/process.h"
#include "support/temp_dirs.h"
#include "support/webdriver.h"

namespace marlune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::E2eDesktop;
using testing::FakeAuthServer;
using testing::read_file;
using testing::write_file;

const std::string kRefused = "[auth-deeplink] ignoring a sign-in return that this program did not ask for";

std::string return_url(const FakeAuthServer::Session& s) {
  return "marlune://auth-success#access_token=" + s.access_token + "&refresh_token=" + s.refresh_token +
         "&expires_in=3600";
}

class SignInReturn : public ::testing::Test {
 protected:
  void SetUp() override {
    // The only other data folder: the system's, but with applications of its own (a browser that
    // notes what it was asked to open, nothing that knows "marlune://"); GTK still finds the
    // system's icons and MIME database.
    fs::create_directories(system_share_ / "applications");
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/usr/share", ec))
      if (entry.path().filename() != "applications")
        fs::create_directory_symlink(entry.path(), system_share_ / entry.path().filename(), ec);
    const fs::path browser = system_share_ / "browser.sh";
    write_file(browser, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$(dirname \"$0\")/opened.txt\"\n");
    ::chmod(browser.c_str(), 0755);
    write_file(system_share_ / "applications" / "test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Browser\nExec=" + browser.string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    write_file(system_share_ / "applications" / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n");
    setenv("XDG_DATA_DIRS", system_share_.c_str(), 1);
    setenv("MARLUNE_SUPABASE_URL", auth_.base_url().c_str(), 1);
    setenv("MARLUNE_SUPABASE_ANON_KEY", "anon-key", 1);
    setenv("MARLUNE_SITE_URL", "marlune-test-site://site.example", 1);
  }
  void TearDown() override {
    for (const char* v : {"XDG_DATA_DIRS", "MARLUNE_SUPABASE_URL", "MARLUNE_SUPABASE_ANON_KEY", "MARLUNE_SITE_URL"})
      unsetenv(v);
  }
  // As a browser hands a link on. Its output goes to a file: a program that gio starts keeps
  // what it inherited open for as long as it runs.
  bool opened(const std::string& url) {
    testing::BackgroundProcess gio({"gio", "open", url}, (scratch_.root() / "gio.txt").string());
    const int status = gio.wait(30s);
    EXPECT_EQ(status, 0) << read_file(scratch_.root() / "gio.txt");
    return status == 0;
  }
  json stored_tokens(E2eDesktop& d) const {
    return json::parse(read_file(fs::path(d.app_config_dir()) / "auth" / "tokens.json"), nullptr, false);
  }

  testing::TempDirs scratch_;  // holds the other data folder; the desktop makes its own home
  fs::path system_share_ = scratch_.root() / "system-share";
  FakeAuthServer auth_;
};

TEST_F(SignInReturn, TheDesktopHandsReturnsToTheProgramThatAskedForThem) {
  std::string error;
  auto d = E2eDesktop::start_automated(error);
  ASSERT_TRUE(d) << error;
  auto& driver = d->driver();
  const fs::path home_data = fs::path(d->app_config_dir()).parent_path().parent_path() / "data";

  // Started from the build tree, it made itself the handler, for that one type.
  const fs::path entry = home_data / "applications" / "marlune.desktop";
  ASSERT_TRUE(d->wait_log("[deep-link] registered " + entry.string() + " as the handler of marlune:// links", 1, 20s))
      << d->log();
  EXPECT_NE(read_file(entry).find("\nExec=" + fs::canonical(MARLUNE_BINARY).string() + " %u\n"), std::string::npos)
      << read_file(entry);
  const auto mime = testing::run_process({"gio", "mime", "x-scheme-handler/marlune"});
  EXPECT_NE(mime.out.find("Default application for"), std::string::npos) << mime.out << mime.err;
  EXPECT_NE(mime.out.find(": marlune.desktop"), std::string::npos)
      << mime.out << mime.err;
  const std::string choices = read_file(fs::path(d->app_config_dir()).parent_path() / "mimeapps.list");
  EXPECT_EQ(choices.find("x-scheme-handler/http"), std::string::npos) << choices;

  // A return nobody asked for reaches the program and changes nothing.
  const auto forged = auth_.issue(FakeAuthServer::kUser);
  ASSERT_TRUE(opened(return_url(forged)));
  ASSERT_TRUE(d->wait_log(kRefused, 1, 30s)) << d->log();
  EXPECT_FALSE(fs::exists(fs::path(d->app_config_dir()) / "auth" / "tokens.json"));
  EXPECT_EQ(driver.call("auth_is_logged_in", json::object()), (json{{"ok", false}}));

  // The sign-in page's button opens the browser; its return signs in with exactly its tokens.
  EXPECT_EQ(driver.call("auth_start_login", {{"provider", "google"}}), (json{{"ok", nullptr}}));
  ASSERT_TRUE(testing::eventually([&] { return !read_file(system_share_ / "opened.txt").empty(); }));
  EXPECT_EQ(read_file(system_share_ / "opened.txt").rfind(auth_.base_url() + "/auth/v1/authorize", 0), 0u);
  const auto session = auth_.issue(FakeAuthServer::kUser);
  ASSERT_TRUE(opened(return_url(session)));
  ASSERT_TRUE(d->wait_log("[auth-deeplink] handle_oauth_callback OK, tokens stored", 1, 30s)) << d->log();
  EXPECT_EQ(stored_tokens(*d)["access_token"], session.access_token);
  EXPECT_EQ(stored_tokens(*d)["refresh_token"], session.refresh_token);
  EXPECT_EQ(driver.call("auth_get_current_user", json::object())["ok"]["id"], "user-1");
  // Used once: the same link again is refused.
  ASSERT_TRUE(opened(return_url(forged)));
  ASSERT_TRUE(d->wait_log(kRefused, 2, 30s)) << d->log();
  EXPECT_EQ(stored_tokens(*d)["access_token"], session.access_token);

  // Started, then quit before the browser came back: the return starts the program from the
  // desktop's entry, and it signs in.
  EXPECT_EQ(driver.call("auth_start_login", {{"provider", "google"}}), (json{{"ok", nullptr}}));
  ASSERT_TRUE(d->stop_program());
  const auto later = auth_.issue(FakeAuthServer::kUser);
  ASSERT_TRUE(opened(return_url(later)));
  EXPECT_GT(d->adopt_started_program(30s), 0) << d->log();
  ASSERT_TRUE(d->wait_log("[auth-deeplink] handle_oauth_callback OK, tokens stored", 2, 60s)) << d->log();
  EXPECT_EQ(stored_tokens(*d)["access_token"], later.access_token);
  EXPECT_EQ(stored_tokens(*d)["refresh_token"], later.refresh_token);
  EXPECT_TRUE(d->wait_log("User info enriched from Supabase: user@example.com", 2, 30s)) << d->log();
  // The second start found its entry in place: one registration in all.
  EXPECT_EQ(d->log_count("as the handler of marlune:// links"), 1u);

  for (const auto& s : {forged, session, later}) {
    EXPECT_EQ(d->log().find(s.access_token), std::string::npos);
    EXPECT_EQ(d->log().find(s.refresh_token), std::string::npos);
  }
}

}  // namespace
}  // namespace marlune
