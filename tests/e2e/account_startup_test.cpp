// The real program under a private X server with a fresh home, signing in against the fake
// account backend.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <gtest/gtest.h>

#include "auth/token_store.h"

#include "fakes/fake_auth_server.h"
#include "fakes/fake_speech_server.h"
#include "settings/settings.h"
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

// The query is part of the key under which the fake backend holds and counts requests, so
// refreshes stay apart from other uses of the token path.
constexpr std::string_view kRefresh = "/auth/v1/token?grant_type=refresh_token";


// Reads the permission bits of the entry itself without following a symbolic link. A missing path
// gives 0, so comparing with 0600 also proves that the file exists. The mask keeps the set-id and
// sticky bits, which must be clear for the comparison to hold.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Gives each test fresh directories, its own display and its own account server. The program
// learns the server's address from the environment it inherits, so SetUp has to finish before
// anything is launched.
class AccountStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb did not start";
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
  // Whether the last instance has ended (its lock is free), waiting for it at most 20 s.
  bool instance_ended() const {
    // Polls instead of checking once, because the program may still be shutting down when its
    // driver session or its window is already gone.
    return testing::eventually([&] {
      const auto lock = dirs_.runtime() / "marlune" / "instance.lock";
      const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
      // No file is created by this open, so a failure normally means that no lock file exists, and
      // that counts as ended.
      if (fd < 0) return true;
      // The attempt does not block. A lock gained here is released by the close that follows, so
      // the probe does not keep the next instance from becoming the primary.
      const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      ::close(fd);
      return free;
    });
  }

  // A stored sign-in that is due for refresh at the next start.
  void store_due_session() {
    const auto s = auth_.issue(FakeAuthServer::kUser);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The test process writes through the program's own token store, so the file has the form and
    // place the program expects. The expiry is the current second, already reached when the
    // program starts.
    ASSERT_TRUE(auth::TokenStore::save(auth::AuthTokens{s.access_token, s.refresh_token, now}));
  }
  // Counts start lines in the log that successive instances share; two instances that both came up
  // as primary give 2.
  std::size_t starts() const {
    const auto l = log();
    std::size_t n = 0;
    for (auto at = l.find("MarLune started"); at != std::string::npos; at = l.find("MarLune started", at + 1)) ++n;
    return n;
  }

  // Declared first and so destroyed last, after the account server and the display.
  testing::TempDirs dirs_;
  testing::Xvfb xvfb_{"1440x900x24"};
  FakeAuthServer auth_;
};

// The backend takes the refresh and never answers: SIGTERM still ends the program and every
// process it started at once (the goal is a second; the bound leaves room for a loaded machine).
TEST_F(AccountStartup, QuitWhileTheStartupRefreshHangsEndsEveryProcessAtOnce) {
  // Without a stored sign-in there would be no refresh at startup and nothing to hang.
  store_due_session();
  auth_.hold("POST", kRefresh);
  testing::BackgroundProcess p({MARLUNE_BINARY}, (dirs_.root() / "output.txt").string());
  // Seeing the request at the server proves that the program is inside the refresh when the signal
  // comes; a signal sent earlier would test an ordinary quit.
  ASSERT_TRUE(auth_.wait_for("POST", kRefresh, 1, 30s)) << log();
  // The page processes come up with the windows.
  ASSERT_TRUE(testing::eventually([&] { return testing::process_tree(p.pid()).size() > 1; }, 30s)) << log();
  // Taken before the signal, because children of an ended process get a new parent and could no
  // longer be found from its id.
  const auto tree = testing::process_tree(p.pid());
  const auto signalled = std::chrono::steady_clock::now();
  // Exit code 0 stands for an orderly end; a process killed by the signal would not report it. The
  // limit of 10 s is longer than the 2 s demanded below, so a slow quit fails with a measured
  // time.
  EXPECT_EQ(p.terminate(10s), 0) << log();
  const auto main_ended = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(testing::eventually(
      [&] { return std::none_of(tree.begin(), tree.end(), [](int pid) { return testing::process_alive(pid); }); }, 10s));
  const auto all_ended = std::chrono::steady_clock::now() - signalled;
  EXPECT_LT(main_ended, 2s) << log();
  EXPECT_LT(all_ended, 2s);
  // The held request was never answered, so a line about a refreshed token could not be true.
  EXPECT_EQ(log().find("Token refreshed"), std::string::npos);
}

// A launch right after the quit began becomes the primary instead of handing its arguments to
// the program that is going away.
TEST_F(AccountStartup, ARelaunchDuringTheQuitBecomesThePrimary) {
  store_due_session();
  auth_.hold("POST", kRefresh);
  testing::BackgroundProcess first({MARLUNE_BINARY}, (dirs_.root() / "first.txt").string());
  ASSERT_TRUE(auth_.wait_for("POST", kRefresh, 1, 30s)) << log();
  // Sends the signal and returns without waiting, so the second launch falls into the time in
  // which the first one is quitting.
  ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
  testing::BackgroundProcess second({MARLUNE_BINARY, "marlune://open"}, (dirs_.root() / "second.txt").string());
  EXPECT_EQ(first.wait(10s), 0);
  // The second one runs as the primary: it restores the stored sign-in itself.
  ASSERT_TRUE(auth_.wait_for("POST", kRefresh, 2, 30s)) << read_file(dirs_.root() / "second.txt") << log();
  // A launch that only handed over its arguments would leave this at 1.
  EXPECT_EQ(starts(), 2u);
  // A wait of no length returns -1 while the process is still running, so the second launch has
  // stayed.
  EXPECT_EQ(second.wait(0ms), -1) << read_file(dirs_.root() / "second.txt");
  // The first instance would have written this line if it had received the second one's arguments.
  EXPECT_EQ(log().find("[auth-deeplink] single-instance callback"), std::string::npos) << log();
  EXPECT_EQ(second.terminate(), 0);
}

TEST_F(AccountStartup, PasswordSignInFromTheDashboardSurvivesARestartUntilSignOut) {
  const nlohmann::json user = {{"id", "user-1"},
                               {"email", "user@example.com"},
                               {"display_name", "Test User"},
                               {"avatar_url", nullptr},
                               {"account_state", "registered"}};
  {
    // The inner block ends this session, and the program with it, before the files are examined
    // and a new one is started.
    testing::WebDriverSession driver(MARLUNE_BINARY, {"--automation"});
    ASSERT_TRUE(driver.ok()) << driver.created().dump();
    EXPECT_EQ(driver.call("auth_get_current_user", nlohmann::json::object()), (nlohmann::json{{"ok", nullptr}}));
    auto signed_in = driver.call("auth_login_password",
                                 {{"email", FakeAuthServer::kUser}, {"password", FakeAuthServer::kPassword}});
    EXPECT_EQ(signed_in, (nlohmann::json{{"ok", user}}));
    EXPECT_EQ(driver.call("auth_get_current_user", nlohmann::json::object()), (nlohmann::json{{"ok", user}}));
  }
  // A new start while the old instance still held the lock would be treated as a second launch.
  ASSERT_TRUE(instance_ended());
  EXPECT_EQ(mode_of(auth_dir()), 0700u);
  EXPECT_EQ(mode_of(auth_dir() / "tokens.json"), 0600u);
  EXPECT_EQ(mode_of(auth_dir() / "user.json"), 0600u);
  // The exact text is compared, so the order of the keys and the explicit null for a missing
  // avatar are part of the stored form.
  EXPECT_EQ(read_file(auth_dir() / "user.json"),
            R"({"id":"user-1","email":"user@example.com","display_name":"Test User","avatar_url":null,)"
            R"("account_state":"registered"})");

  testing::WebDriverSession driver(MARLUNE_BINARY, {"--automation"});
  ASSERT_TRUE(driver.ok()) << driver.created().dump();
  // This is a new process that was given no password, so the user can only come from the sign-in
  // kept on disk.
  EXPECT_EQ(driver.call("auth_get_current_user", nlohmann::json::object()), (nlohmann::json{{"ok", user}}));
  EXPECT_EQ(driver.call("auth_is_logged_in", nlohmann::json::object()), (nlohmann::json{{"ok", true}}));
  // Checked again because a restart may write the tokens anew, and a new file must be just as
  // private.
  EXPECT_EQ(mode_of(auth_dir() / "tokens.json"), 0600u);
  EXPECT_EQ(driver.call("auth_logout", nlohmann::json::object()), (nlohmann::json{{"ok", nullptr}}));
  EXPECT_FALSE(fs::exists(auth_dir() / "tokens.json"));
  EXPECT_FALSE(fs::exists(auth_dir() / "user.json"));
  EXPECT_EQ(driver.call("auth_get_current_user", nlohmann::json::object()), (nlohmann::json{{"ok", nullptr}}));
  EXPECT_EQ(auth_.count("POST", "/auth/v1/logout?scope=local"), 1u);
  // The site's scheme has no handler, so opening the page fails; the sign-out above had to succeed
  // all the same.
  EXPECT_NE(log().find("[logout] open_url failed (non-critical): "), std::string::npos);
}

TEST_F(AccountStartup, BrowserSignInReturnsBySecondLaunchAndIsRestoredAtTheNextStart) {
  testing::FakeSpeechServer speech;
  settings::Settings s;
  s.device_id = "11111111-2222-4333-8444-555555555555";
  s.marlune_server_url = speech.base_url();
  fs::create_directories(dirs_.app_config());
  // Written before the first launch, so that the program reads the fake speech server's address at
  // startup.
  testing::write_file(dirs_.app_config() / "settings.json", settings::to_file_text(s));
  // Filters the speech server's record afresh at each call, so it can be polled while the program
  // is still sending.
  auto bootstraps = [&] {
    std::vector<testing::RecordedRequest> out;
    for (const auto& r : speech.requests())
      if (r.target.find("/v1/bootstrap") != std::string::npos) out.push_back(r);
    return out;
  };
  const auto session = auth_.issue(FakeAuthServer::kUser);
  {
    testing::WebDriverSession driver(MARLUNE_BINARY, {"--automation"});
    ASSERT_TRUE(driver.ok()) << driver.created().dump();
    // The dashboard page listens as its sign-in page would.
    auto listening = driver.post(
        "/execute/async",
        {{"script",
          "const done = arguments[arguments.length - 1];"
          "const bridge = window.__MARLUNE_INTERNALS__;"
          "window.__seen = [];"
          "const id = bridge.registerCallback((d) => window.__seen.push(d.payload));"
          "bridge.call('event', 'listen', {event: 'auth-user-ready', target: {kind: 'Any'}, handler: id})"
          ".then(() => done(true), (e) => done(String(e)));"},
         {"args", nlohmann::json::array()}});
    // The script answers true only after the listener is registered. Going on earlier could lose
    // the first event.
    ASSERT_EQ(listening, true) << listening.dump();
    auto seen = [&] { return driver.script("return window.__seen;"); };

    // The sign-in page's button: its browser page opens nothing here, but the sign-in is pending.
    (void)driver.call("auth_start_login", {{"provider", "email"}});
    const std::string url = "marlune://auth-success#access_token=" + session.access_token +
                            "&refresh_token=" + session.refresh_token + "&expires_in=3600";
    // This process only passes the URL to the running instance and ends; an exit within the limit
    // shows that it did not become a program of its own.
    auto second = testing::run_process({MARLUNE_BINARY, url}, 30s);
    EXPECT_EQ(second.exit_code, 0) << second.err;
    // The return itself, then the user record the follow-up thread fetched.
    ASSERT_TRUE(testing::eventually([&] { return seen().size() >= 2; })) << seen().dump() << log();
    // The order matters: the first event already names the user by id and email, while the display
    // name is checked on the second, after the record was fetched.
    EXPECT_EQ(seen()[0]["id"], "user-1");
    EXPECT_EQ(seen()[0]["email"], "user@example.com");
    EXPECT_EQ(seen()[1]["display_name"], "Test User");
    EXPECT_TRUE(fs::exists(auth_dir() / "tokens.json"));
    EXPECT_EQ(driver.call("auth_get_current_user", nlohmann::json::object())["ok"]["id"], "user-1");
    ASSERT_TRUE(testing::eventually([&] { return !bootstraps().empty(); })) << log();
    EXPECT_EQ(bootstraps()[0].header("X-User-Id"), "user-1");
    EXPECT_TRUE(testing::eventually(
        [&] { return log().find("[auth-deeplink] MarLune session bootstrapped after login") != std::string::npos; }));
  }
  ASSERT_TRUE(instance_ended());
  // Searched after the instance has ended, when nothing more is added. The tokens travelled in a
  // command-line URL, and neither may show up in the log.
  EXPECT_EQ(log().find(session.access_token), std::string::npos);
  EXPECT_EQ(log().find(session.refresh_token), std::string::npos);

  // The next start restores the session with the backend and prewarms a speech session again.
  testing::BackgroundProcess again({MARLUNE_BINARY}, (dirs_.root() / "again.txt").string());
  ASSERT_TRUE(testing::eventually([&] { return log().find("[Prewarm] MarLune session ready") != std::string::npos; }))
      << log();
  EXPECT_NE(log().find("Session restored (online) for: user@example.com"), std::string::npos);
  // One bootstrap from the sign-in and one from this start; a third would mean that the prewarming
  // ran twice.
  ASSERT_EQ(bootstraps().size(), 2u);
  EXPECT_EQ(bootstraps()[1].header("X-User-Id"), "user-1");
  EXPECT_EQ(again.terminate(), 0);
}

}  // namespace
}  // namespace marlune
