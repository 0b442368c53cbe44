// The real program under a private X server with a fresh home, signing in against the fake
// account backend.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fakes/fake_auth_server.h"
#include "support/process.h"
#include "support/temp_dirs.h"
#include "support/webdriver.h"
#include "support/xvfb.h"

namespace marlune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeAuthServer;
using testing::read_file;

// Permission bits of the entry itself, since lstat doesn't follow a link. The mask drops the file
// type, so a regular file's 0100600 comes out as 0600. A path that can't be read gives 0, which
// matches none of the modes expected below, so a missing file fails the check.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class AccountStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb did not start";
    // Has to be set before a test creates its WebDriverSession, because the started program gets
    // its settings from the environment.
    setenv("MARLUNE_SUPABASE_URL", auth_.base_url().c_str(), 1);
    setenv("MARLUNE_SUPABASE_ANON_KEY", "anon-key", 1);
    // No desktop handler knows this scheme: the sign-out page opens nothing.
    setenv("MARLUNE_SITE_URL", "marlune-test-site://site.example", 1);
    setenv("MARLUNE_ANALYTICS_KEY", "", 1);
    unsetenv("PULSE_SERVER");
  }
  void TearDown() override {
    for (const char* v : {"MARLUNE_SUPABASE_URL", "MARLUNE_SUPABASE_ANON_KEY", "MARLUNE_SITE_URL", "MARLUNE_ANALYTICS_KEY"})
      unsetenv(v);
  }
  fs::path auth_dir() const { return dirs_.app_config() / "auth"; }
  std::string log() const { return read_file(dirs_.data() / "marlune" / "logs" / "marlune.log"); }

  testing::TempDirs dirs_;
  testing::Xvfb xvfb_{"1440x900x24"};
  FakeAuthServer auth_;
};

// The scope below ends the first run of the program, and the second run shares the same
// directories and backend. It never signs in, so the user it reports has to come from what the
// first run left on disk.
TEST_F(AccountStartup, PasswordSignInFromTheDashboardSurvivesARestartUntilSignOut) {
  const nlohmann::json user = {{"id", "user-1"},
                               {"email", "user@example.com"},
                               {"display_name", "Test User"},
                               {"avatar_url", nullptr},
                               {"account_state", "registered"}};
  {
    testing::WebDriverSession driver(MARLUNE_BINARY, {"--automation"});
    ASSERT_TRUE(driver.ok()) << driver.created().dump();
    // A reply of ok with null means the command succeeded and nobody is signed in, as opposed to
    // an error reply.
    EXPECT_EQ(driver.call("auth_get_current_user", nlohmann::json::object()), (nlohmann::json{{"ok", nullptr}}));
    auto signed_in = driver.call("auth_login_password",
                                 {{"email", FakeAuthServer::kUser}, {"password", FakeAuthServer::kPassword}});
    EXPECT_EQ(signed_in, (nlohmann::json{{"ok", user}}));
    EXPECT_EQ(driver.call("auth_get_current_user", nlohmann::json::object()), (nlohmann::json{{"ok", user}}));
  }
  EXPECT_EQ(mode_of(auth_dir()), 0700u);
  EXPECT_EQ(mode_of(auth_dir() / "tokens.json"), 0600u);
  EXPECT_EQ(mode_of(auth_dir() / "user.json"), 0600u);
  // Compared as raw text, so the key order and the explicit null for avatar_url are part of the
  // expectation.
  EXPECT_EQ(read_file(auth_dir() / "user.json"),
            R"({"id":"user-1","email":"user@example.com","display_name":"Test User","avatar_url":null,)"
            R"("account_state":"registered"})");

  testing::WebDriverSession driver(MARLUNE_BINARY, {"--automation"});
  ASSERT_TRUE(driver.ok()) << driver.created().dump();
  EXPECT_EQ(driver.call("auth_get_current_user", nlohmann::json::object()), (nlohmann::json{{"ok", user}}));
  EXPECT_EQ(driver.call("auth_is_logged_in", nlohmann::json::object()), (nlohmann::json{{"ok", true}}));
  // Checked again because the second run must not leave the token file with wider permissions.
  EXPECT_EQ(mode_of(auth_dir() / "tokens.json"), 0600u);
  EXPECT_EQ(driver.call("auth_logout", nlohmann::json::object()), (nlohmann::json{{"ok", nullptr}}));
  EXPECT_FALSE(fs::exists(auth_dir() / "tokens.json"));
  EXPECT_FALSE(fs::exists(auth_dir() / "user.json"));
  EXPECT_EQ(driver.call("auth_get_current_user", nlohmann::json::object()), (nlohmann::json{{"ok", nullptr}}));
  EXPECT_EQ(auth_.count("POST", "/auth/v1/logout?scope=local"), 1u);
  // The site address can't be opened here, yet the logout above still replied ok. The failure
  // shows up in the log alone.
  EXPECT_NE(log().find("[logout] open_url failed (non-critical): "), std::string::npos);
}

}  // namespace
}  // namespace marlune
