
/*
 * Runs the account commands through the real dispatcher and command table, with a fake account
 * backend and a fake shell in place of the network and the browser. A test calls start() to build
 * the app state, shell and dispatcher for a given backend address, then sends commands with call()
 * and compares the replies as text(). The fixture shares the state and shell with the dispatcher,
 * so a test can look at the sign-in, the opened addresses and the stored files after each command.
 * Calling start() again replaces those objects but keeps the temporary directories, the fake
 * server and the captured log.
 */
#include <gtest/gtest.h>

#include "auth/pending_sign_in.h"
#include "auth/token_store.h"
#include "fakes/fake_auth_server.h"
#include "fakes/fake_shell.h"
#include "support/app_fixture.h"
#include "lib/app_state.h"
#include "lib/commands/commands.h"
#include "support/log_capture.h"
#include "support/temp_dirs.h"

namespace marlune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeAuthServer;
using Json = nlohmann::ordered_json;

class AuthCommands : public ::testing::Test {
 protected:
  // The trailing slash is deliberate: the addresses expected below have a single slash before
  // "auth", so joining must not double it.
  void SetUp() override { setenv("MARLUNE_SITE_URL", "https://site.example/", 1); }
  void TearDown() override { unsetenv("MARLUNE_SITE_URL"); }

  // Must run before call(), which uses the dispatcher made here. The new shell also begins with no
  // opened addresses.
  void start(std::string backend) {
    auth::AuthConfig config;
    config.supabase_url = std::move(backend);
    config.anon_key = "anon-key";
    state_ = testing::fresh_app_state({}, auth::AuthManager::create(config));
    shell_ = std::make_shared<testing::FakeShell>();
    dispatcher_ = std::make_unique<CommandDispatcher>(CommandContext{state_, shell_}, command_table());
  }

  shell::CommandReply call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    return testing::call_command(*dispatcher_, name, args);
  }
  // One string for both outcomes: JSON for success, "!" and the message for an error. JSON text
  // can't begin with "!", so the two never collide. A string reply keeps its quotes, as in
  // "\"registered\"".
  std::string text(const shell::CommandReply& r) { return r ? r->dump() : "!" + r.error(); }
  bool stored() const { return fs::exists(dirs_.app_config() / "auth" / "tokens.json"); }

  testing::TempDirs dirs_;
  FakeAuthServer server_;
  testing::LogCapture logs_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<testing::FakeShell> shell_;
  std::unique_ptr<CommandDispatcher> dispatcher_;
};

// Walks one state through signed out, failed sign-in, signed in and signed up, so the order of the
// calls matters. Signed out, the account state still reads "registered" and the anonymous sign-in
// is an error; signed in, that same command returns the current user.
TEST_F(AuthCommands, PasswordSignInTokenAndCurrentUser) {
  start(server_.base_url());
  EXPECT_EQ(text(call("auth_get_current_user")), "null");
  EXPECT_EQ(text(call("auth_is_logged_in")), "false");
  EXPECT_EQ(text(call("auth_account_state")), "\"registered\"");
  EXPECT_EQ(text(call("get_access_token")), "!Not logged in");
  EXPECT_EQ(text(call("auth_sign_in_anonymous")), "!Anonymous sign-in is no longer supported. Please log in.");
  EXPECT_EQ(text(call("auth_login_password", {{"email", FakeAuthServer::kUser}})),
            "!invalid args `password` for command `auth_login_password`: command auth_login_password missing "
            "required key password");
  EXPECT_EQ(text(call("auth_login_password", {{"email", FakeAuthServer::kUser}, {"password", "nope"}})),
            R"(!Auth error: Login failed (400 Bad Request): {"code":400,"error_code":"invalid_credentials","msg":"Invalid login credentials"})");

  const std::string user =
      R"({"id":"user-1","email":"user@example.com","display_name":"Test User","avatar_url":null,"account_state":"registered"})";
  EXPECT_EQ(text(call("auth_login_password", {{"email", FakeAuthServer::kUser}, {"password", FakeAuthServer::kPassword}})),
            user);
  EXPECT_EQ(text(call("auth_get_current_user")), user);
  EXPECT_EQ(text(call("auth_sign_in_anonymous")), user);
  EXPECT_EQ(text(call("auth_is_logged_in")), "true");
  // The token handed out must be the one saved on disk. Dumping it as JSON adds the quotes that
  // text() shows.
  EXPECT_EQ(text(call("get_access_token")), nlohmann::json(auth::TokenStore::load()->access_token).dump());
  // Signing up while signed in replaces the current user with the new account.
  auto signed_up = call("auth_sign_up", {{"email", "new@example.com"}, {"password", "pw"}});
  ASSERT_TRUE(signed_up) << signed_up.error();
  EXPECT_EQ((*signed_up)["email"], "new@example.com");
  EXPECT_EQ((*call("auth_get_current_user"))["email"], "new@example.com");
}

TEST_F(AuthCommands, LogoutAlwaysSignsOutLocally) {
  struct Case {
    std::string_view name;
    bool signed_in;
    bool backend;
    std::function<void()> script;
    std::string log;  // the line that tells what the remote step did
  };
  const Case cases[] = {
      {"signed in", true, true, [] {}, "INFO marlune_lib::auth] [logout] remote_logout succeeded (status=204 No Content)"},
      {"signed out", false, true, [] {}, "[logout] remote_logout skipped (no local access token)"},
      {"refused", true, true,
       [&] { server_.reply("POST", "/auth/v1/logout?scope=local", 401, R"({"msg":"expired"})"); },
       R"(WARN marlune_lib::auth] [logout] remote_logout non-2xx response: status=401 Unauthorized body={"msg":"expired"})"},
      {"no backend", true, false, [] {}, "[logout] remote_logout skipped (supabase url not configured)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.backend ? server_.base_url() : "");
    // Signs in directly on the auth manager rather than by command, so it also works in the row
    // without a backend. The tokens come first, then the user they belong to.
    if (c.signed_in) {
      auto s = server_.issue(FakeAuthServer::kUser);
      ASSERT_TRUE(state_->auth->handle_oauth_callback(s.access_token, s.refresh_token, 3600));
      state_->auth->set_user(auth::UserInfo{"user-1", "user@example.com", {}, {}, "registered"});
    }
    // Runs after the sign-in, so a scripted refusal affects the logout alone.
    c.script();
    // Counted after the sign-in and the script, so the difference is what the logout itself sends.
    const auto before = server_.requests().size();
    logs_.clear();
    EXPECT_EQ(text(call("auth_logout")), "null");
    EXPECT_TRUE(logs_.contains(c.log)) << c.log;
    EXPECT_FALSE(state_->auth->is_logged_in());
    EXPECT_FALSE(stored());
    EXPECT_FALSE(fs::exists(dirs_.app_config() / "auth" / "user.json"));
    // The site's logout page is opened whatever the remote step did, so the browser's own session
    // ends too.
    EXPECT_EQ(shell_->opened_urls(), std::vector<std::string>{"https://site.example/auth/logout?silent=true"});
    EXPECT_EQ(text(call("get_access_token")), "!Not logged in");
    const bool remote = c.signed_in && c.backend;
    // A refused logout still counts as one request: it was sent, and isn't repeated. Being an
    // assertion, it also guards the back() below from an empty list.
    ASSERT_EQ(server_.requests().size(), before + (remote ? 1 : 0));
    if (remote) {
      const auto r = server_.requests().back();
      EXPECT_EQ(r.line(), "POST /auth/v1/logout?scope=local");
      EXPECT_EQ(r.header("apikey"), "anon-key");
      // The access token is a JWT; its encoded header begins with "ey".
      EXPECT_TRUE(r.header("Authorization")->starts_with("Bearer ey"));
      EXPECT_FALSE(r.header("Content-Type"));
      EXPECT_EQ(r.body, "");
    }
  }

  // A browser that cannot be opened is only noted.
  start(server_.base_url());
  shell_->fail_open_url("no browser");
  EXPECT_EQ(text(call("auth_logout")), "null");
  EXPECT_TRUE(logs_.contains("WARN marlune_lib] [logout] open_url failed (non-critical): no browser"));
}

// Only the exact name "google" goes straight to the backend's authorize address, with the return
// address percent-encoded. Other providers, "Google" with a capital included, go to the site's
// login page with the name passed on as given. That page needs no backend address, so the email
// row succeeds without one.
TEST_F(AuthCommands, BrowserSignInOpensTheAddress) {
  struct Case {
    std::string_view name;
    std::string command;
    nlohmann::json args;
    std::string backend;
    std::string reply;   // as text()
    std::string opened;  // empty: nothing opened
  };
  const std::string b = server_.base_url();
  const Case cases[] = {
      {"google", "auth_login_google", {}, b, "null",
       b + "/auth/v1/authorize?provider=google&redirect_to=https%3A%2F%2Fsite.example%2Fauth%2Fcallback"},
      {"email", "auth_login_email", {}, b, "null",
       "https://site.example/auth/login?platform=desktop&provider=email&force_login=true"},
      {"named provider", "auth_start_login", {{"provider", "Google"}}, b, "null",
       "https://site.example/auth/login?platform=desktop&provider=Google&force_login=true"},
      {"google without backend", "auth_start_login", {{"provider", "google"}}, "", "!Auth error: Supabase URL not configured", ""},
      {"email without backend", "auth_start_login", {{"provider", "email"}}, "", "null",
       "https://site.example/auth/login?platform=desktop&provider=email&force_login=true"},
      {"no provider", "auth_start_login", {}, b,
       "!invalid args `provider` for command `auth_start_login`: command auth_start_login missing required key provider", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.backend);
    // The rows share one directory, so a record left by an earlier row would hide a missing one
    // here.
    std::filesystem::remove(auth::pending_sign_in::path());
    // Rows written with {} hold a JSON null, which is turned into the empty object that call()
    // sends by default.
    EXPECT_EQ(text(call(c.command, c.args.is_null() ? nlohmann::json::object() : c.args)), c.reply);
    EXPECT_EQ(shell_->opened_urls(), c.opened.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.opened});
    EXPECT_FALSE(state_->auth->is_logged_in());
    // The browser's return is let in only after its address was opened.
    EXPECT_EQ(std::filesystem::exists(auth::pending_sign_in::path()), !c.opened.empty());
  }
  start(b);
  // Unlike at logout, a browser that can't be opened fails the command, since the sign-in can't go
  // on without it.
  shell_->fail_open_url("no browser");
  EXPECT_EQ(text(call("auth_login_email")), "!no browser");
}

}  // namespace
}  // namespace marlune
