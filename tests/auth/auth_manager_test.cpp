/*
 * Drives AuthManager against a fake auth server and checks three things side by side: what the
 * manager holds in memory, what TokenStore has on disk and which requests went out. The fixture
 * supplies temporary folders, the server, a log capture and a clock that the tests set by hand, so
 * expiry needs no waiting. Most tests sign in through the browser return with a chosen lifetime
 * and then ask for a valid token, which either comes from memory or sets off a refresh. Tests of
 * races hold the server's answer, wait until the request has arrived, act in between and then
 * release it.
 */
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "auth/auth_manager.h"
#include "auth/token_store.h"
#include "fakes/fake_auth_server.h"
#include "fakes/fake_speech_server.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dirs.h"

namespace marlune::auth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeAuthServer;
using testing::read_file;
using testing::write_file;

// Where the test clock starts, in seconds; expected expiry times are counted from it.
constexpr std::int64_t kNow = 1'700'000'000;
// The query is part of the key, because a password sign-in posts to the same path with another
// grant_type.
constexpr std::string_view kRefresh = "/auth/v1/token?grant_type=refresh_token";

// Members are built in order of declaration and destroyed in reverse, so the folders exist before
// the server and the log capture and outlast them.
class AuthManagerTest : public ::testing::Test {
 protected:
  // The clock captures the fixture, so a manager made from this configuration must not outlive the
  // test. `total` is the time limit that the timeout test shortens.
  AuthConfig config(std::chrono::milliseconds total = 5s) {
    AuthConfig c;
    c.supabase_url = server_.base_url();
    c.anon_key = "anon-key";
    c.total_timeout = total;
    c.now = [this] { return now_.load(); };
    return c;
  }
  // Signed in to the fake's account through the browser return, with `expires_in` left.
  FakeAuthServer::Session sign_in(AuthManager& m, std::int64_t expires_in) {
    // The session is issued by the fake, so its refresh token is one the server will accept later.
    // A lifetime of 0 or 10 makes the access token due at once, while 3600 keeps it out of the
    // way.
    auto s = server_.issue(FakeAuthServer::kUser);
    EXPECT_TRUE(m.handle_oauth_callback(s.access_token, s.refresh_token, expires_in));
    return s;
  }
  fs::path dir() const { return dirs_.app_config() / "auth"; }
  bool stored() const { return fs::exists(dir() / "tokens.json"); }

  testing::TempDirs dirs_;
  FakeAuthServer server_;
  testing::LogCapture logs_;
  // Atomic because the manager also reads the clock on the threads that some tests start.
  std::atomic<std::int64_t> now_{kNow};
};

TEST_F(AuthManagerTest, PasswordSignInSendsTheBackendsRequestsByteForByte) {
  AuthManager m(config());
  auto user = m.login_with_password(std::string(FakeAuthServer::kUser), std::string(FakeAuthServer::kPassword));
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(*user, (UserInfo{"user-1", "user@example.com", "Test User", std::nullopt, "registered"}));
  EXPECT_TRUE(m.is_logged_in());
  EXPECT_EQ(m.current_user(), *user);

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& login = requests[0];
  EXPECT_EQ(login.line(), "POST /auth/v1/token?grant_type=password");
  EXPECT_EQ(login.body, R"({"email":"user@example.com","password":"correct horse"})");
  EXPECT_EQ(login.header("apikey"), "anon-key");
  EXPECT_EQ(login.header("Content-Type"), "application/json");
  // Nobody is signed in yet, so only the apikey header identifies the client.
  EXPECT_FALSE(login.header("Authorization"));

  // Stored before it is used; the expiry counted from our own clock.
  auto tokens = TokenStore::load();
  ASSERT_TRUE(tokens);
  // The answer's lifetime of 3600 seconds is added to the test clock; a manager that used the
  // system time would miss this value.
  EXPECT_EQ(tokens->expires_at, kNow + 3600);
  EXPECT_EQ(TokenStore::load_user_info(), *user);

  // A token with more than a minute left is answered from memory.
  auto token = m.get_valid_token();
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, tokens->access_token);
  // Still one request, which shows that the token did not come from the server again.
  EXPECT_EQ(server_.requests().size(), 1u);

  ASSERT_TRUE(m.fetch_user_info());
  const auto fetch = server_.requests().back();
  EXPECT_EQ(fetch.line(), "GET /auth/v1/user");
  EXPECT_EQ(fetch.header("Authorization"), "Bearer " + tokens->access_token);
  EXPECT_EQ(fetch.header("apikey"), "anon-key");
  // A GET without a body must not announce a content type; compare the sign-in above.
  EXPECT_FALSE(fetch.header("Content-Type"));
  EXPECT_EQ(fetch.body, "");
}

TEST_F(AuthManagerTest, SignInAndSignUpFailuresAsThePagesSeeThem) {
  AuthManager m(config());
  struct Case {
    std::string_view name;
    std::function<void()> script;
    bool signup;
    std::string email, password;
    std::string error;  // empty: signs in
  };
  // The rows run in order against one server. The confirmation switch set by one row stays on
  // until the next turns it off, and the sign-up that succeeds comes last because the checks after
  // the loop look at the final request. Column 20 in the second row is the closing brace of the
  // 20-character body, where the parser notices that refresh_token is absent.
  const Case cases[] = {
      {"wrong password", [] {}, false, "user@example.com", "wrong",
       R"(Auth error: Login failed (400 Bad Request): {"code":400,"error_code":"invalid_credentials","msg":"Invalid login credentials"})"},
      {"success body unreadable",
       [&] { server_.reply("POST", "/auth/v1/token?grant_type=password", 200, R"({"access_token":"a"})"); }, false,
       "user@example.com", "correct horse", "Auth error: missing field `refresh_token` at line 1 column 20"},
      {"existing address", [] {}, true, "user@example.com", "some password",
       R"(Auth error: Signup failed (422 Unprocessable Entity): {"code":422,"error_code":"user_already_exists","msg":"User already registered"})"},
      {"confirmation awaited", [&] { server_.require_confirmation(true); }, true, "new@example.com", "pw",
       "Auth error: Signup succeeded but email confirmation may be required"},
      {"sign-up with tokens", [&] { server_.require_confirmation(false); }, true, "other@example.com", "pw", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has to start signed out, or a session left by an earlier one would hide a failure.
    m.logout();
    c.script();
    auto r = c.signup ? m.sign_up(c.email, c.password) : m.login_with_password(c.email, c.password);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error);
    // Memory and disk must agree: a failed attempt leaves neither a session nor a token file.
    EXPECT_EQ(m.is_logged_in(), c.error.empty());
    EXPECT_EQ(stored(), c.error.empty());
    if (r) {
      EXPECT_EQ(r->email, c.email);
    }
  }
  // The sign-up is the last request of all, so its tokens and user come from that one answer with
  // no sign-in after it.
  EXPECT_EQ(server_.requests().back().line(), "POST /auth/v1/signup");
  EXPECT_EQ(server_.requests().back().body, R"({"email":"other@example.com","password":"pw"})");
}

TEST_F(AuthManagerTest, NoBackendMeansClearErrors) {
  struct Case {
    std::string_view name;
    std::string url;
    std::string login_error, refresh_error;
  };
  // A URL of nothing but blanks and slashes is reduced to an empty one, so both rows mean that no
  // backend is set.
  const Case cases[] = {
      {"empty", "", "Auth error: Supabase URL not configured", "Token refresh failed: Supabase URL not configured"},
      {"blanks and slashes", " // \t", "Auth error: Supabase URL not configured",
       "Token refresh failed: Supabase URL not configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conf = config();
    conf.supabase_url = c.url;
    AuthManager m(conf);
    EXPECT_EQ(m.login_with_password("a", "b").error().message(), c.login_error);
    // The browser return needs no backend, as the tokens are handed in. Ten seconds is less than
    // the minute that must be left, so the next call has to refresh and runs into the missing URL.
    ASSERT_TRUE(m.handle_oauth_callback("acc", "ref", 10));
    EXPECT_EQ(m.get_valid_token().error().message(), c.refresh_error);
    // A missing backend says nothing about the tokens, so the session stays.
    EXPECT_TRUE(m.is_logged_in());
    EXPECT_EQ(m.fetch_user_info().error().message(), "Auth error: Supabase URL not configured");
  }
  // Nobody listens: a network error, nothing signed out.
  auto conf = config();
  conf.supabase_url = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  AuthManager m(conf);
  auto r = m.login_with_password("a", "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AuthError::Kind::Network);
  EXPECT_TRUE(r.error().message().starts_with("Network error: ")) << r.error().message();
  // Without a session the answer is "Not logged in", before any refresh is tried.
  EXPECT_EQ(AuthManager().get_valid_token().error().message(), "Not logged in");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AuthManagerTest, RefreshesWhenAMinuteOrLessIsLeft) {
  AuthManager m(config());
  // The boundary lies between 61 and 60 seconds: with 61 left the token is returned from memory,
  // with 60 it is refreshed.
  auto s = sign_in(m, 61);
  EXPECT_EQ(m.get_valid_token(), s.access_token);
  EXPECT_TRUE(server_.requests().empty());

  ASSERT_TRUE(m.handle_oauth_callback(s.access_token, s.refresh_token, 60));
  auto token = m.get_valid_token();
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_NE(*token, s.access_token);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].line(), "POST " + std::string(kRefresh));
  EXPECT_EQ(requests[0].body, R"({"refresh_token":")" + s.refresh_token + R"("})");
  EXPECT_EQ(requests[0].header("apikey"), "anon-key");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(requests[0].header("Authorization"));
  // The new token replaces the old one on disk too, with its expiry counted from the test clock:
  // kNow + 3600.
  EXPECT_EQ(TokenStore::load()->access_token, *token);
  EXPECT_EQ(TokenStore::load()->expires_at, kNow + 3600);
  // The browser return brought no user record; this one came with the refresh answer.
  EXPECT_EQ(m.current_user()->id, "user-1");
  EXPECT_TRUE(logs_.contains("INFO marlune_lib::auth] Access token expiring soon, refreshing..."));
  EXPECT_TRUE(logs_.contains("Token refreshed for user: user@example.com"));

  // An expiry at the very start of time cannot wrap around into "far in the future".
  now_ = std::numeric_limits<std::int64_t>::min() + 5;
  ASSERT_TRUE(m.handle_oauth_callback("a", "r", -10));
  EXPECT_FALSE(m.get_valid_token());
  EXPECT_EQ(server_.count("POST", kRefresh), 2u);
}

TEST_F(AuthManagerTest, ThreeCallersOfADueTokenShareOneRefresh) {
  // The threads that have looked at the clock: a caller that has, while the refresh is held,
  // has seen the token due and goes on to the refresh lock.
  std::mutex readers_mutex;
  std::set<std::thread::id> readers;
  AuthConfig c = config();
  // The clock doubles as a probe: whoever asks for the time leaves a thread id behind. It runs on
  // several threads at once, hence the lock.
  c.now = [&] {
    {
      std::lock_guard lock(readers_mutex);
      readers.insert(std::this_thread::get_id());
    }
    return now_.load();
  };
  AuthManager m(c);
  sign_in(m, 10);
  server_.hold("POST", kRefresh);
  std::vector<std::string> got(3);
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i)
    callers.emplace_back([&, i] {
      auto t = m.get_valid_token();
      // Each thread writes its own element of a vector that no longer grows, so no lock is needed;
      // the values are read after the joins.
      got[i] = t ? *t : t.error().message();
    });
  // From here on one refresh is in flight and cannot finish before the release.
  ASSERT_TRUE(server_.wait_for("POST", kRefresh, 1));
  // The answer comes only once all three found the token due.
  const bool all_due = testing::eventually([&] {
    std::lock_guard lock(readers_mutex);
    // The callers are looked up by id rather than counted, because the signing-in main thread may
    // have read the clock as well.
    return std::all_of(callers.begin(), callers.end(), [&](const std::thread& t) { return readers.count(t.get_id()) > 0; });
  });
  // Release and join come before the assertion. Leaving the test with a joinable std::thread would
  // end the whole process.
  server_.release();
  for (auto& t : callers) t.join();
  ASSERT_TRUE(all_due) << "not every caller asked for the token while the refresh was held";
  EXPECT_EQ(server_.count("POST", kRefresh), 1u);
  const auto lines = logs_.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("Access token expiring soon, refreshing...") != std::string::npos; }),
            1);
  // The two callers that sent no request must get the refreshed token too, not the old one or an
  // error.
  EXPECT_EQ(got[0], TokenStore::load()->access_token);
  EXPECT_EQ(got[1], got[0]);
  EXPECT_EQ(got[2], got[0]);
}

TEST_F(AuthManagerTest, OnlyADefinitiveRefusalSignsOut) {
  struct Case {
    std::string_view name;
    int status;
    std::string body;
    bool signs_out;
    std::string log;
  };
  // A 401 or 403 ends the session whatever the body says. A 400 does so only with one of two error
  // codes in the body, matched by case, as the upper-case row shows. Server errors and an
  // unreadable success leave the user signed in, so a passing fault does not cost the session.
  const Case cases[] = {
      {"401", 401, R"({"msg":"expired"})", true, R"(Token refresh failed (401 Unauthorized): {"msg":"expired"})"},
      {"403", 403, "forbidden", true, "Token refresh failed (403 Forbidden): forbidden"},
      {"already used", 400, R"({"error_code":"refresh_token_already_used"})", true, "(400 Bad Request)"},
      {"not found", 400, R"({"error_code":"refresh_token_not_found"})", true, "(400 Bad Request)"},
      {"marker in another case", 400, R"({"error_code":"REFRESH_TOKEN_NOT_FOUND"})", false, "(400 Bad Request)"},
      {"server error", 500, "oops", false, "Token refresh failed (500 Internal Server Error): oops"},
      {"unreadable success", 200, "{}", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthManager m(config());
    sign_in(m, 0);
    server_.reply("POST", kRefresh, c.status, c.body);
    // Cleared so that a line logged for an earlier row cannot satisfy this one, or break the check
    // that no sign-out was logged.
    logs_.clear();
    auto r = m.get_valid_token();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AuthError::Kind::TokenRefresh);
    // The error quotes the body alone, while the log line also has the status. An unreadable
    // success fails with the parser's text instead, so its message is not compared.
    if (c.status != 200) {
      EXPECT_EQ(r.error().message(), "Token refresh failed: " + c.body);
    }
    EXPECT_EQ(m.is_logged_in(), !c.signs_out);
    EXPECT_EQ(stored(), !c.signs_out);
    EXPECT_EQ(logs_.contains("WARN marlune_lib::auth] Definitive auth rejection, logging out"), c.signs_out);
    if (!c.log.empty()) {
      EXPECT_TRUE(logs_.contains(c.log));
    }
    // Rows that keep the session leave files behind; the next row must not find them.
    m.logout();
  }
}

TEST_F(AuthManagerTest, ATimedOutRefreshKeepsTheSession) {
  // 300 ms instead of the usual 5 s, so the held request runs into the limit quickly.
  AuthManager m(config(300ms));
  sign_in(m, 0);
  server_.hold("POST", kRefresh);
  auto r = m.get_valid_token();
  server_.release();
  ASSERT_FALSE(r);
  // A refresh that fails on the way is reported as TokenRefresh, unlike a sign-in, where an
  // unreachable server gives the Network kind.
  EXPECT_EQ(r.error().kind, AuthError::Kind::TokenRefresh);
  EXPECT_TRUE(m.is_logged_in());
  EXPECT_TRUE(stored());
}

TEST_F(AuthManagerTest, RefusalsAreQuotedWithoutTheSecretsTheyEcho) {
  AuthManager m(config());
  auto s = sign_in(m, 0);
  // The server echoes the request body, which holds the refresh token. The status is 500 so that
  // the answer is no definitive refusal.
  server_.on("POST", kRefresh,
             [](const testing::AuthRequest& r) { return testing::AuthReply{500, "cannot use " + r.body}; });
  auto r = m.get_valid_token();
  ASSERT_FALSE(r);
  // Only the secret's value is replaced; the rest of the quoted body stays readable for whoever
  // has to find the cause.
  EXPECT_EQ(r.error().message(), R"(Token refresh failed: cannot use {"refresh_token":"[redacted]"})");
  server_.on("POST", "/auth/v1/token?grant_type=password",
             [](const testing::AuthRequest& r) { return testing::AuthReply{400, "bad " + r.body}; });
  auto login = m.login_with_password("a@b", "hunter2");
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().message(), R"(Auth error: Login failed (400 Bad Request): bad {"email":"a@b","password":"[redacted]"})");
  // The error texts are not the only way out, so each captured log line is searched for both
  // tokens and the password.
  for (const auto& line : logs_.lines()) {
    EXPECT_EQ(line.find(s.refresh_token), std::string::npos) << line;
    EXPECT_EQ(line.find(s.access_token), std::string::npos) << line;
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  }
}

TEST_F(AuthManagerTest, ASignOutDuringARequestWins) {
  AuthManager m(config());
  sign_in(m, 0);
  // A refresh answered after the sign-out stores nothing.
  server_.hold("POST", kRefresh);
  // Starts out as an error because the thread assigns the real result; it is read only after the
  // join.
  Result<std::string, AuthError> refreshed = unexpected(AuthError{});
  std::thread refresher([&] { refreshed = m.get_valid_token(); });
  // The sign-out must fall between request and answer. Without this wait the thread might find no
  // session at all and never send a refresh.
  ASSERT_TRUE(server_.wait_for("POST", kRefresh, 1));
  m.logout();
  server_.release();
  refresher.join();
  ASSERT_FALSE(refreshed);
  // The server did answer with new tokens, but the caller must not get them once the user has
  // signed out.
  EXPECT_EQ(refreshed.error().message(), "Not logged in");
  EXPECT_FALSE(m.is_logged_in());
  EXPECT_FALSE(stored());
  EXPECT_TRUE(logs_.contains("Ignoring token response because user has logged out"));

  // Nor does a user record answered after the sign-out, even when a new sign-in came between.
  sign_in(m, 3600);
  server_.hold("GET", "/auth/v1/user");
  Result<UserInfo, AuthError> fetched = unexpected(AuthError{});
  std::thread fetcher([&] { fetched = m.fetch_user_info(); });
  ASSERT_TRUE(server_.wait_for("GET", "/auth/v1/user", 1));
  m.logout();
  // With a new sign-in in place, asking whether someone is signed in is not enough: the late
  // answer belongs to the former session and has to be recognised as such.
  ASSERT_TRUE(m.handle_oauth_callback("other-access", "other-refresh", 3600));
  server_.release();
  fetcher.join();
  EXPECT_FALSE(fetched);
  EXPECT_FALSE(m.current_user());
  // Storing the record would attach the former user to the new session, so neither memory nor disk
  // may have it.
  EXPECT_FALSE(fs::exists(dir() / "user.json"));

  // A token response while signed out is answered but kept nowhere.
  m.logout();
  SupabaseTokenResponse response{"a", "r", 3600, SupabaseUser{"u9", "x@y", std::nullopt}};
  // The caller still gets the user from the response, although neither the tokens nor the record
  // are kept.
  EXPECT_EQ(m.apply_token_response(response).id, "u9");
  EXPECT_FALSE(m.is_logged_in());
  EXPECT_FALSE(stored());
}

TEST_F(AuthManagerTest, BrowserReturnAndUserRecordPersistence) {
  AuthManager m(config());
  // A token that cannot be saved fails the return, changes nothing, and still ends the signed-out state.
  m.logout();
  // A plain file in the place of the folder makes each attempt to create it fail with "Not a
  // directory", also when the tests run as root.
  write_file(dir(), "not a folder");
  auto r = m.handle_oauth_callback("a", "r", 3600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Auth error: create dir error: Not a directory");
  EXPECT_FALSE(m.is_logged_in());
  SupabaseTokenResponse response{"a", "r", 3600, SupabaseUser{"u9", std::nullopt, std::nullopt}};
  // After a sign-out such a response would be dropped, as the test before this shows. That it is
  // taken here proves that the failed browser return had already ended the signed-out state.
  m.apply_token_response(response);
  EXPECT_TRUE(m.is_logged_in());  // the memory session goes on without the files
  EXPECT_TRUE(logs_.contains("WARN marlune_lib::auth] Failed to persist tokens: create dir error: Not a directory"));
  EXPECT_TRUE(logs_.contains("Failed to persist user info: create dir error: Not a directory"));
  // With the file out of the way the folder can be created again, so the next write succeeds.
  fs::remove(dir());

  // Setting the user changes the copy in memory and the file together.
  m.set_user(UserInfo{"u2", "b@c", "B", std::nullopt, "registered"});
  EXPECT_EQ(TokenStore::load_user_info()->id, "u2");
  EXPECT_EQ(m.current_user()->display_name, "B");
}

TEST_F(AuthManagerTest, StartUpLoadsTheStoredSession) {
  {
    auto m = AuthManager::create(config());
    EXPECT_FALSE(m->is_logged_in());
    EXPECT_TRUE(logs_.contains("No stored auth tokens found"));
  }
  // A user record without tokens, as the first half of a stored session.
  ASSERT_TRUE(TokenStore::save_user_info(UserInfo{"u1", "a@b", {}, {}, "registered"}));
  {
    // The user record without tokens is not read.
    auto m = AuthManager::create(config());
    EXPECT_FALSE(m->current_user());
  }
  // An expiry of 5 lies far before the test clock, so this token has long run out. Start-up must
  // still restore the session and send nothing; a refresh waits until a token is asked for.
  ASSERT_TRUE(TokenStore::save(AuthTokens{"a", "r", 5}));
  logs_.clear();
  auto m = AuthManager::create(config());
  EXPECT_TRUE(m->is_logged_in());
  EXPECT_EQ(m->current_user()->email, "a@b");
  EXPECT_TRUE(logs_.contains("Restored auth tokens from credential store"));
  EXPECT_TRUE(logs_.contains("Restored cached user info: a@b"));
  EXPECT_TRUE(server_.requests().empty());

  logs_.clear();
  // The files are gone before the sign-out, which must treat that as cleared and not as an error.
  fs::remove(dir() / "user.json");
  fs::remove(dir() / "tokens.json");
  m->logout();
  for (const char* line : {"TokenStore cleared successfully", "Verified: tokens cleared", "Verified: user info cleared",
                           "User logged out"})
    EXPECT_TRUE(logs_.contains(line)) << line;
}

TEST_F(AuthManagerTest, BaseAddressNormalisation) {
  struct Case {
    std::string_view configured, normalized;
  };
  const Case cases[] = {
      {"", ""},
      {" \t/// ", ""},
      {"\u3000https://x.supabase.co/\u3000", "https://x.supabase.co"},
      {"//x.supabase.co//", "https://x.supabase.co"},
      {"x.supabase.co", "https://x.supabase.co"},
      {"http://127.0.0.1:5//", "http://127.0.0.1:5"},
      {"https://a/b/", "https://a/b"},
      {"HTTP://x", "https://HTTP://x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    AuthConfig conf;
    conf.supabase_url = std::string(c.configured);
    EXPECT_EQ(AuthManager(conf).normalized_base_url(), c.normalized);
  }
}

TEST_F(AuthManagerTest, BrowserSignInAddresses) {
  struct Case {
    std::string_view name;
    std::optional<std::string> site;  // none: unset
    std::string backend;
    std::string provider;
    std::string url;  // "!" + text: fails with it
  };
  // A value from the surrounding environment would otherwise be taken for the built-in default
  // read on the next line.
  unsetenv("MARLUNE_SITE_URL");
  const std::string site_default = site_base_url();
  // Only the exact names "google" and "apple" go to the backend's authorize address, with the
  // site's callback percent-encoded as redirect_to. Every other provider, even "Google" or an
  // empty one, opens the site's own login page and needs no backend. The provider is encoded too,
  // so the "&" in "x&force_login=false#y" becomes %26 and stays part of the value.
  const Case cases[] = {
      {"google", "https://site.example", "https://b.example", "google",
       "https://b.example/auth/v1/authorize?provider=google&redirect_to=https%3A%2F%2Fsite.example%2Fauth%2Fcallback"},
      {"apple with trailing slash", "https://site.example/", "b.example/", "apple",
       "https://b.example/auth/v1/authorize?provider=apple&redirect_to=https%3A%2F%2Fsite.example%2Fauth%2Fcallback"},
      {"email", "https://site.example//", "", "email",
       "https://site.example/auth/login?platform=desktop&provider=email&force_login=true"},
      {"Google is not google", "https://site.example", "", "Google",
       "https://site.example/auth/login?platform=desktop&provider=Google&force_login=true"},
      {"empty provider", "https://site.example", "", "",
       "https://site.example/auth/login?platform=desktop&provider=&force_login=true"},
      {"provider cannot add parameters", "https://site.example", "", "x&force_login=false#y",
       "https://site.example/auth/login?platform=desktop&provider=x%26force_login%3Dfalse%23y&force_login=true"},
      {"google without backend", "https://site.example", "  ", "google", "!Auth error: Supabase URL not configured"},
      {"empty site is used as read", "", "", "email", "/auth/login?platform=desktop&provider=email&force_login=true"},
      {"default site", std::nullopt, "", "email", site_default + "/auth/login?platform=desktop&provider=email&force_login=true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty variable and an unset one differ: the empty one is used as it is and gives an
    // address without a host, the unset one falls back to the default.
    if (c.site) setenv("MARLUNE_SITE_URL", c.site->c_str(), 1);
    else unsetenv("MARLUNE_SITE_URL");
    AuthConfig conf;
    conf.supabase_url = c.backend;
    auto url = AuthManager(conf).build_login_url(c.provider);
    // The "!" folds errors into the same column as addresses, so one comparison covers both
    // outcomes.
    EXPECT_EQ(url ? *url : "!" + url.error().message(), c.url);
  }
  // The environment belongs to the whole process, so the last row's setting must not reach later
  // tests.
  unsetenv("MARLUNE_SITE_URL");
}

}  // namespace
}  // namespace marlune::auth
