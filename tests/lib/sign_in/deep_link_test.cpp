/*
 * Drives browser sign-in returns through the deep-link code against a fake shell, auth server,
 * analytics record and scheme handler, then checks what was stored, emitted, logged and shown. A
 * URL enters either directly through handle_auth_deeplink or through one of two receivers, which
 * post the handler as a task that runs when run_posted is called. The handler accepts a return
 * only while a sign-in begun by begin_browser_sign_in is waiting, so tests that expect success
 * begin one first. Follow-up work runs on after the handler returns, so its results are read after
 * wait_follow_ups_ended. A last test covers what start-up logs about registering the scheme.
 */
#include "auth/pending_sign_in.h"
#include "auth/token_store.h"
#include "fakes/fake_scheme_handler.h"
#include "lib/sign_in/deep_link.h"
#include "lib/sign_in/deep_link_params.h"
#include "sign_in_fixture.h"

namespace marlune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeAuthServer;
using testing::kSignInNow;

// ---- The handler ----

class DeepLink : public testing::SignInFixture {
 protected:
  std::string jwt(const nlohmann::json& claims) { return FakeAuthServer::make_jwt(claims); }
  // Joins the captured log into one string, both for failure messages and for searching the whole
  // log for text that must be absent.
  std::string log_text() const {
    std::string all;
    for (const auto& l : logs_.lines()) all += l + "\n";
    return all;
  }
  // The tests rely on a read of the analytics events also removing them: the table test calls this
  // once per case, with no other clearing, and expects that case's own outcome. A second call for
  // the same return would therefore find nothing.
  std::optional<nlohmann::json> login_event() {
    for (const auto& e : testing::analytics_events())
      if (e["event"] == "login_succeeded" || e["event"] == "login_failed") return e;
    return std::nullopt;
  }
};

// Follows one accepted return from end to end. The first two emitted events come from the handler
// itself, using the token's claims; the third follows the backend's answer and here carries the
// same record, because the fake server knows the same user.
TEST_F(DeepLink, ASignInReturnSignsInAndStartsBothFollowUps) {
  auto session = auth_server_.issue(FakeAuthServer::kUser);
  // Hidden beforehand, so that the visible and focused checks below can only pass if the return
  // brought the window forward.
  shell_->hide_window(shell::kDashboard);
  const std::string url = "marlune://auth-success#access_token=" + session.access_token +
                          "&refresh_token=" + session.refresh_token + "&expires_in=3600";
  // Must come before the handler call: without a waiting sign-in the same URL is refused and
  // nothing is stored.
  ASSERT_TRUE(state_->auth->begin_browser_sign_in());
  handle_auth_deeplink(url, shell_, state_);
  // The session bootstrap and the user lookup finish after the handler has returned. Without this
  // wait the third emitted event, the server's request list and the speech session could still be
  // missing when they are checked.
  ASSERT_TRUE(wait_follow_ups_ended(20s));

  // The URL carries a lifetime in seconds while the store keeps an absolute time, so 3600 becomes
  // kSignInNow + 3600. The exact comparison works because the fixture's clock stands at
  // kSignInNow.
  EXPECT_EQ(auth::TokenStore::load(), (auth::AuthTokens{session.access_token, session.refresh_token, kSignInNow + 3600}));
  // The record's own key order, as the page receives it.
  const std::string from_token =
      R"({"id":"user-1","email":"user@example.com","display_name":"Test User","avatar_url":null,"account_state":"registered"})";
  auto emitted = shell_->emitted();
  ASSERT_EQ(emitted.size(), 3u) << shell_->emitted_names().size();
  EXPECT_EQ(emitted[0], (testing::FakeShell::Emitted{"auth-user-ready", from_token}));
  EXPECT_EQ(emitted[1], (testing::FakeShell::Emitted{"hotword-sync-needed", "null"}));
  // The user-information thread's record from the backend.
  EXPECT_EQ(emitted[2], (testing::FakeShell::Emitted{"auth-user-ready", from_token}));
  EXPECT_EQ(state_->auth->current_user()->display_name, "Test User");
  EXPECT_TRUE(shell_->window(shell::kDashboard).visible);
  EXPECT_TRUE(shell_->window(shell::kDashboard).focused);

  auto event = login_event();
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["event"], "login_succeeded");
  EXPECT_EQ((*event)["properties"]["provider"], "oauth");
  EXPECT_EQ((*event)["properties"]["has_email"], true);
  EXPECT_EQ((*event)["properties"]["has_display_name"], true);
  // login_event has already taken the login event out, so a fresh event is tracked to show that
  // events sent after the sign-in carry the user's id.
  analytics::track("probe", nlohmann::json::object());
  auto probe = testing::analytics_events();
  ASSERT_FALSE(probe.empty());
  EXPECT_EQ(probe.back()["properties"]["supabase_user_id"], "user-1");

  // The exact list also proves that no token refresh was requested: the user lookup is the sole
  // call to the auth server.
  EXPECT_EQ(auth_server_.lines(), std::vector<std::string>{"GET /auth/v1/user"});
  auto boots = bootstraps();
  ASSERT_EQ(boots.size(), 1u);
  EXPECT_EQ(boots[0].header("X-User-Id"), "user-1");
  EXPECT_TRUE(state_->speech_session.get().has_value());
  EXPECT_TRUE(logs_.contains("[auth-deeplink] MarLune session bootstrapped after login"));
  EXPECT_TRUE(logs_.contains("User info enriched from Supabase: user@example.com"));
  EXPECT_TRUE(logs_.contains("[auth-deeplink] window show=Ok(()), focus=Ok(())"));
  // The URL's log form stops before the fragment that carries the tokens.
  const auto lines = logs_.lines();
  // Uses ends_with rather than a plain search because the line has to stop right after the host. A
  // search for the prefix would also match a line that went on into the fragment.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.ends_with("] [auth-deeplink] url prefix: marlune://auth-success");
  }));
  for (const auto& line : logs_.lines()) {
    EXPECT_EQ(line.find(session.access_token), std::string::npos) << line;
    EXPECT_EQ(line.find(session.refresh_token), std::string::npos) << line;
  }
}

// Runs four states in which no usable sign-in is waiting, each through both receivers. A refused
// return must leave stored tokens, login state, emitted events, window and analytics as they were.
TEST_F(DeepLink, AReturnThisProgramDidNotAskForIsRefused) {
  const auto first = auth_server_.issue(FakeAuthServer::kUser);
  // Both token sets come from the fake server for the same user, so the refusal cannot be due to
  // the tokens themselves. What decides is whether a sign-in is waiting.
  const auto forged = auth_server_.issue(FakeAuthServer::kUser);
  const std::string forged_url = "marlune://auth-success#access_token=" + forged.access_token +
                                 "&refresh_token=" + forged.refresh_token + "&expires_in=3600";
  const std::string refusal = "WARN marlune_lib] [auth-deeplink] ignoring a sign-in return that this program did not ask for";
  // The before step runs after a logout and sets up the state. In the "already used" case it
  // completes a real sign-in, so stored then holds the first return's tokens, expiring at
  // kSignInNow + 60, and the second return must not replace them.
  struct Case {
    std::string_view name;
    std::function<void()> before;
    std::optional<auth::AuthTokens> stored;  // what is stored afterwards
  };
  const Case cases[] = {
      {"never started", [] {}, std::nullopt},
      {"started 30 minutes ago", [] { ASSERT_TRUE(auth::pending_sign_in::begin(kSignInNow - 30 * 60)); }, std::nullopt},
      {"started, then signed out",
       [&] {
         ASSERT_TRUE(state_->auth->begin_browser_sign_in());
         state_->auth->logout();
       },
       std::nullopt},
      {"already used",
       [&] {
         ASSERT_TRUE(state_->auth->begin_browser_sign_in());
         handle_auth_deeplink("marlune://auth-success#access_token=" + first.access_token + "&refresh_token=" +
                                  first.refresh_token + "&expires_in=60",
                              shell_, state_);
         ASSERT_TRUE(wait_follow_ups_ended(20s));
       },
       auth::AuthTokens{first.access_token, first.refresh_token, kSignInNow + 60}},
  };
  enum class Way { SecondLaunch, Event };
  for (const auto& c : cases) {
    for (const Way way : {Way::SecondLaunch, Way::Event}) {
      SCOPED_TRACE(std::string(c.name) + (way == Way::Event ? " (event)" : " (second launch)"));
      // Clears what the previous run left, both the session and any waiting sign-in; the "started,
      // then signed out" case shows that logout drops the latter.
      state_->auth->logout();
      c.before();
      (void)shell_->hide_window(shell::kDashboard);
      (void)testing::analytics_events();
      // The clearing has to follow the before step: "already used" shows the window, emits events
      // and writes log lines of its own, which would otherwise be counted against the refused
      // return.
      shell_->clear_emitted();
      logs_.clear();
      if (way == Way::SecondLaunch) {
        single_instance_callback(shell_, state_, {"/usr/bin/marlune", forged_url});
      } else {
        deep_link_listener(shell_, state_, nlohmann::json::array({forged_url}).dump());
      }
      // The receivers queue the handler rather than call it, so the refusal happens here. A count
      // of 1 shows that the URL was recognised as a sign-in return and turned down by the handler,
      // not dropped by the receiver.
      EXPECT_EQ(shell_->run_posted(), 1);
      EXPECT_TRUE(logs_.contains(refusal)) << log_text();
      EXPECT_FALSE(logs_.contains("handle_oauth_callback OK"));
      EXPECT_EQ(auth::TokenStore::load(), c.stored);
      EXPECT_EQ(state_->auth->is_logged_in(), c.stored.has_value());
      EXPECT_TRUE(shell_->emitted().empty());
      EXPECT_FALSE(shell_->window(shell::kDashboard).visible);
      EXPECT_FALSE(login_event());
      EXPECT_TRUE(wait_follow_ups_ended(20s));
      EXPECT_EQ(log_text().find(forged.access_token), std::string::npos);
      EXPECT_EQ(log_text().find(forged.refresh_token), std::string::npos);
    }
  }
}

// Table of URL shapes and token payloads, each run as a fresh sign-in. It fixes how parameters are
// parsed, how they rank against the token's claims, and which inputs stop the sign-in and which
// merely leave it without a user.
TEST_F(DeepLink, ParametersClaimsAndIdentity) {
  const std::string a = jwt({{"sub", "u1"}, {"email", "u1@example.com"}});
  const std::string tokens = "access_token=" + a + "&refresh_token=ref-1";
  struct Case {
    std::string_view name;
    std::string url;
    // A negative number is still a valid lifetime: -5 is accepted and stored as kSignInNow - 5.
    // Text that is not wholly a signed 64-bit number, such as 3600s, a lone + or
    // 9223372036854775808 (one above the maximum), counts as a missing parameter.
    std::optional<std::int64_t> expires_in;  // none: refused before anything is stored
    std::string user;                        // "id|email|display name" of the set user; empty: auth-restored
    std::string log;                         // a line that must be there
  };
  // The query and the fragment follow different rules. Of repeated query pairs the last wins (60
  // then 120 gives 120), of repeated fragment pairs the first (60). The query decodes a%20b+c to
  // "a b c" while the fragment keeps it as written. When both carry a key, the query's value
  // stands. A pair splits at its first equals sign, so display_name==v yields =v. A token whose
  // payload cannot be read is still stored, and an empty user_id parameter suppresses the token's
  // sub.
  const Case cases[] = {
      {"fragment", "marlune://auth-success#" + tokens + "&expires_in=3600", 3600, "u1|u1@example.com|", ""},
      {"query", "marlune://auth-success?" + tokens + "&expires_in=3600", 3600, "u1|u1@example.com|",
       "[auth-deeplink] query param count=3, fragment present=false"},
      {"query wins, fragment fills in", "marlune://auth-success?expires_in=100&" + tokens + "#expires_in=200&email=f@x",
       100, "u1|f@x|", "query param count=3, fragment present=true"},
      {"last query pair wins", "marlune://auth-success?" + tokens + "&expires_in=60&expires_in=120", 120,
       "u1|u1@example.com|", "query param count=4"},
      {"first fragment pair wins", "marlune://auth-success#" + tokens + "&expires_in=60&expires_in=120", 60,
       "u1|u1@example.com|", ""},
      {"query decodes + and %20", "marlune://auth-success?" + tokens + "&expires_in=1&display_name=a%20b+c", 1,
       "u1|u1@example.com|a b c", ""},
      {"fragment keeps them", "marlune://auth-success#" + tokens + "&expires_in=1&display_name=a%20b+c", 1,
       "u1|u1@example.com|a%20b+c", ""},
      {"pieces without = and k==v", "marlune://auth-success#flag&&" + tokens + "&expires_in=5&display_name==v", 5,
       "u1|u1@example.com|=v", R"(all params keys: ["access_token", "display_name", "expires_in", "refresh_token"])"},
      {"+3600", "marlune://auth-success#" + tokens + "&expires_in=+3600", 3600, "u1|u1@example.com|",
       "expires_in=Some(3600)"},
      {"-5", "marlune://auth-success#" + tokens + "&expires_in=-5", -5, "u1|u1@example.com|", "expires_in=Some(-5)"},
      {"3600s", "marlune://auth-success#" + tokens + "&expires_in=3600s", std::nullopt, "",
       "Missing required OAuth parameters in deep-link. access_token=true, refresh_token=true, expires_in=true"},
      {"lone sign", "marlune://auth-success#" + tokens + "&expires_in=+", std::nullopt, "", "expires_in=None"},
      {"leading blank", "marlune://auth-success?" + tokens + "&expires_in=%203600", std::nullopt, "", "expires_in=None"},
      {"empty", "marlune://auth-success#" + tokens + "&expires_in=", std::nullopt, "", "expires_in=None"},
      {"beyond 64 bits", "marlune://auth-success#" + tokens + "&expires_in=9223372036854775808", std::nullopt, "",
       "expires_in=true"},
      {"nothing", "marlune://auth-success", std::nullopt, "",
       "access_token=false, refresh_token=false, expires_in=false"},
      {"token without a dot", "marlune://auth-success#access_token=nodot&refresh_token=r&expires_in=9", 9, "",
       "WARN marlune_lib] [auth-deeplink] JWT has fewer than 2 parts, cannot decode"},
      {"no dot, identity in parameters",
       "marlune://auth-success#access_token=nodot&refresh_token=r&expires_in=9&user_id=p1&email=p@x", 9, "p1|p@x|",
       "JWT decode result: FAILED"},
      {"padded payload", "marlune://auth-success#access_token=h.e30=.s&refresh_token=r&expires_in=9", 9, "",
       "[auth-deeplink] JWT base64 decode failed: invalid symbol at offset 3"},
      {"trailing bits", "marlune://auth-success#access_token=h.e31.s&refresh_token=r&expires_in=9", 9, "",
       "JWT base64 decode failed: invalid last symbol at offset 2"},
      {"payload not JSON", "marlune://auth-success#access_token=h.bm90&refresh_token=r&expires_in=9", 9, "",
       "[auth-deeplink] JWT JSON parse failed: "},
      {"empty user_id hides sub", "marlune://auth-success#" + tokens + "&expires_in=9&user_id=", 9, "",
       "extracted user_id='', email='u1@example.com', display_name=None"},
      {"metadata full_name over name",
       "marlune://auth-success#access_token=" +
           jwt({{"sub", "m1"}, {"email", "m@x"}, {"user_metadata", {{"full_name", "F"}, {"name", "N"}, {"avatar_url", "av"}}}}) +
           "&refresh_token=r&expires_in=9",
       9, "m1|m@x|F", R"(JWT decoded, keys: Some(["email", "sub", "user_metadata"]))"},
      {"a numeric full_name falls to name",
       "marlune://auth-success#access_token=" +
           jwt({{"sub", "m1"}, {"email", "m@x"}, {"user_metadata", {{"full_name", 5}, {"name", "N"}}}}) +
           "&refresh_token=r&expires_in=9",
       9, "m1|m@x|N", "display_name=Some(\"N\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_->auth->logout();
    // An accepted return uses up the waiting sign-in, so every row needs its own.
    ASSERT_TRUE(state_->auth->begin_browser_sign_in());
    shell_->clear_emitted();
    logs_.clear();
    handle_auth_deeplink(c.url, shell_, state_);
    ASSERT_TRUE(wait_follow_ups_ended(20s));
    // Read before the branches below, so that rows which continue early have also taken their
    // event and leave none for the next row.
    const auto login = login_event();
    ASSERT_TRUE(login);
    if (!c.log.empty()) {
      EXPECT_TRUE(logs_.contains(c.log)) << log_text();
    }
    auto stored = auth::TokenStore::load();
    if (!c.expires_in) {
      EXPECT_FALSE(stored);
      EXPECT_TRUE(shell_->emitted().empty());
      EXPECT_EQ((*login)["event"], "login_failed");
      // This early failure is reported under the provider "google", whereas success and a failed
      // store use "oauth". Anything that groups login events by provider sees the two separately.
      EXPECT_EQ((*login)["properties"]["provider"], "google");
      EXPECT_EQ((*login)["properties"]["error_code"], "missing_oauth_params");
      continue;
    }
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->expires_at, kSignInNow + *c.expires_in);
    EXPECT_EQ((*login)["event"], "login_succeeded");
    auto user = state_->auth->current_user();
    if (c.user.empty()) {
      // With no usable identity the tokens are kept and the program counts as signed in, but there
      // is no user record, so the page gets auth-restored alone and no hotword sync is asked for.
      EXPECT_EQ(shell_->emitted_names(), std::vector<std::string>{"auth-restored"});
      EXPECT_FALSE(user);
      continue;
    }
    // Two events here against three in the first test: these tokens were not issued by the fake
    // server, so no second auth-user-ready from the user lookup is expected.
    EXPECT_EQ(shell_->emitted_names(), (std::vector<std::string>{"auth-user-ready", "hotword-sync-needed"}));
    ASSERT_TRUE(user);
    EXPECT_EQ(user->id + "|" + user->email + "|" + user->display_name.value_or(""), c.user);
    EXPECT_EQ((*login)["properties"]["has_display_name"], user->display_name.has_value());
    // The copy on disk has to match the one in memory.
    EXPECT_EQ(auth::TokenStore::load_user_info(), *user);
  }
  EXPECT_FALSE(log_text().find("ref-1") != std::string::npos);
  EXPECT_FALSE(log_text().find(a) != std::string::npos);
}

TEST_F(DeepLink, RefusedTokensAndAnotherAccountsRecord) {
  // A return whose token names nobody replaces an earlier account's record instead of sitting beside it.
  state_->auth->set_user(auth::UserInfo{"old", "old@x", "Old", std::nullopt, "registered"});
  ASSERT_TRUE(state_->auth->begin_browser_sign_in());
  handle_auth_deeplink("marlune://auth-success#access_token=opaque&refresh_token=r&expires_in=60", shell_, state_);
  ASSERT_TRUE(wait_follow_ups_ended(20s));
  EXPECT_TRUE(state_->auth->is_logged_in());
  EXPECT_FALSE(state_->auth->current_user());
  // The old account's record must go from disk as well as from memory; otherwise the new tokens
  // would be stored next to another user's details.
  EXPECT_FALSE(fs::exists(auth_dir() / "user.json"));
  EXPECT_TRUE(fs::exists(auth_dir() / "tokens.json"));

  // Tokens that cannot be stored: nothing follows.
  state_->auth->logout();
  ASSERT_TRUE(state_->auth->begin_browser_sign_in());
  // A non-empty directory under the token file's name makes the write fail. The logout above has
  // to come first, since a directory cannot be created where a regular file of that name still
  // exists.
  fs::create_directories(auth_dir() / "tokens.json" / "in-the-way");
  shell_->clear_emitted();
  (void)testing::analytics_events();
  handle_auth_deeplink("marlune://auth-success#access_token=a.e30.c&refresh_token=r&expires_in=60", shell_, state_);
  EXPECT_TRUE(logs_.contains("ERROR marlune_lib] Failed to handle OAuth callback: Auth error: file write error: "));
  auto events = testing::analytics_events();
  // Exactly one event: the failed store is reported once, with no login_succeeded before it.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "login_failed");
  EXPECT_EQ(events[0]["properties"]["provider"], "oauth");
  EXPECT_TRUE(events[0]["properties"]["error_code"].get<std::string>().starts_with("Auth error: file write error: "));
  EXPECT_TRUE(shell_->emitted().empty());
  EXPECT_FALSE(state_->auth->is_logged_in());

  // A URL the parser refuses: a line, and nothing else at all.
  ASSERT_TRUE(state_->auth->begin_browser_sign_in());
  logs_.clear();
  // 99999 is above the highest port number, 65535, so the URL fails to parse before its parameters
  // are looked at. Unlike missing parameters, this records no login_failed event.
  handle_auth_deeplink("marlune://auth-success:99999#access_token=a&refresh_token=r&expires_in=1", shell_, state_);
  EXPECT_TRUE(logs_.contains("ERROR marlune_lib] Failed to parse deep-link URL: invalid port number"));
  EXPECT_TRUE(testing::analytics_events().empty());
}

// ---- The two receivers ----

TEST_F(DeepLink, SecondLaunchesAndDeepLinkEventsRoute) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    int handled;         // sign-in tasks posted
    bool shows;          // the dashboard comes forward
  };
  const Case cases[] = {
      {"settings link", {"/usr/bin/marlune", "marlune://settings"}, 0, true},
      {"scheme alone", {"/usr/bin/marlune", "marlune://"}, 0, true},
      {"one slash", {"/usr/bin/marlune", "marlune:/x"}, 0, false},
      {"plain launch", {"/usr/bin/marlune"}, 0, false},
      {"capitals", {"/usr/bin/marlune", "MARLUNE://auth-success#access_token=a&refresh_token=r&expires_in=1"}, 0, false},
      {"longer prefix", {"/usr/bin/marlune", "marlune://auth-successful?x=1"}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)shell_->hide_window(shell::kDashboard);
    single_instance_callback(shell_, state_, c.args);
    // Checked before the posted tasks run, so it sees what the receiver did by itself.
    EXPECT_EQ(shell_->window(shell::kDashboard).visible, c.shows);
    EXPECT_EQ(shell_->run_posted(), c.handled);
  }
  // The logged arguments are cut at the query as well as at the fragment: ?x=1 is gone from the
  // last row's URL.
  EXPECT_TRUE(logs_.contains(R"(args count=2, args=["/usr/bin/marlune", "marlune://auth-successful"])"));
  // The sign-in return goes to the handler, and its tokens never reach the log.
  logs_.clear();
  ASSERT_TRUE(state_->auth->begin_browser_sign_in());
  single_instance_callback(shell_, state_, {"marlune", "marlune://auth-success#access_token=a.e30.c&refresh_token=SECRETR&expires_in=60"});
  EXPECT_EQ(shell_->run_posted(), 1);
  EXPECT_TRUE(state_->auth->is_logged_in());
  EXPECT_TRUE(logs_.contains(R"(args=["marlune", "marlune://auth-success"])"));
  ASSERT_TRUE(wait_follow_ups_ended(20s));

  struct Event {
    std::string_view name;
    std::string payload;
    int handled;
    std::string log;
  };
  // The payload must be a JSON array, so a bare string is refused even when it holds a valid link.
  // Each sign-in return in an array is posted separately, hence 2 for two URLs.
  const Event events[] = {
      {"a string", R"("marlune://auth-success")", 0, "ERROR marlune_lib] Failed to parse deep-link payload as JSON array"},
      {"two returns", R"(["marlune://auth-success#a=1","marlune://auth-success?b=2"])", 2,
       "parsed 2 URL(s) from deep-link event"},
      {"settings", R"(["marlune://settings"])", 0, "[auth-deeplink] deep-link URL: marlune://settings"},
  };
  for (const auto& e : events) {
    SCOPED_TRACE(e.name);
    (void)shell_->hide_window(shell::kDashboard);
    logs_.clear();
    // The sign-in begun above was used up by its own return, so the two posted handlers have none
    // waiting and sign nobody in.
    deep_link_listener(shell_, state_, e.payload);
    EXPECT_EQ(shell_->run_posted(), e.handled);
    EXPECT_TRUE(logs_.contains(e.log));
    EXPECT_FALSE(shell_->window(shell::kDashboard).visible);  // an event never brings it forward
  }
  EXPECT_TRUE(logs_.lines().size() >= 3u);
  EXPECT_FALSE(log_text().find("SECRETR") != std::string::npos);
}

// Logged URLs are limited in bytes, 120 in the handler and 80 in the event receiver. When the
// limit falls inside a multi-byte character, the cut moves back to that character's start so the
// log stays valid UTF-8.
TEST_F(DeepLink, LongUrlsAreCutBetweenCharacters) {
  // The line holding `marker`, without its line end.
  auto line_with = [&](std::string_view marker) {
    for (auto l : logs_.lines()) {
      if (l.find(marker) == std::string::npos) continue;
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      return l;
    }
    return std::string();
  };
  // 23 + 96 bytes, then a three-byte character across the 120-byte mark.
  const std::string prefix = "marlune://auth-success/" + std::string(96, 'p');
  ASSERT_TRUE(state_->auth->begin_browser_sign_in());
  // The prefix is 119 bytes and the next character fills bytes 120 to 122. A cut at 120 would keep
  // one byte of it, so the expected text stops at 119.
  handle_auth_deeplink(prefix + "中中/end", shell_, state_);
  EXPECT_TRUE(line_with("url prefix: ").ends_with("url prefix: " + prefix)) << line_with("url prefix: ");
  EXPECT_TRUE(logs_.contains("access_token=false"));  // handled normally

  // 23 + 56 bytes, then one across the 80-byte mark.
  const std::string shorter = "marlune://auth-success/" + std::string(56, 'p');
  logs_.clear();
  // Same idea at the smaller limit: 79 bytes of prefix, then a character over bytes 80 to 82, so
  // 79 bytes remain.
  deep_link_listener(shell_, state_, nlohmann::json::array({shorter + "中/end"}).dump());
  EXPECT_TRUE(line_with("deep-link URL: ").ends_with("deep-link URL: " + shorter)) << line_with("deep-link URL: ");
  EXPECT_EQ(shell_->run_posted(), 1);
}

// ---- The desktop's handler of the scheme, at start-up ----

TEST_F(DeepLink, StartUpSaysWhetherTheBrowserSignInCanComeBack) {
  using platform::SchemeRegistration;
  const fs::path entry = "/home/u/.local/share/applications/marlune.desktop";
  struct Case {
    std::string_view name;
    Result<SchemeRegistration, std::string> answer;
    // Compared by count as well as by text, so an empty list means that start-up must stay silent.
    std::vector<std::string> lines;  // what start-up logs, in order
  };
  // A default registration means nothing had to change and logs nothing. The first flag leads to
  // the "registered" line and the second to the "hidden" line, both at INFO. An error text is
  // logged at WARN with the reason appended.
  const Case cases[] = {
      {"in place", SchemeRegistration{}, {}},
      {"registered", SchemeRegistration{true, false, entry, std::nullopt},
       {" INFO marlune_lib] [deep-link] registered " + entry.string() + " as the handler of marlune:// links"}},
      {"hidden by the user", SchemeRegistration{false, true, entry, std::nullopt},
       {" INFO marlune_lib] [deep-link] " + entry.string() +
        " is hidden (Hidden=true): the browser sign-in will not come back while it is hidden"}},
      {"no entry can name the program",
       unexpected(std::string("no desktop entry can start /a%b/marlune: its path holds \"%\"")),
       {" WARN marlune_lib] [deep-link] the browser sign-in cannot come back to this program: no desktop entry can "
        "start /a%b/marlune: its path holds \"%\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    testing::FakeSchemeHandler handler(c.answer);
    register_deep_link_handler(handler, "/a%b/marlune");
    // Start-up asks exactly once, with the scheme first and then the program's path, which is
    // passed on unchanged even though it holds a percent sign.
    EXPECT_EQ(handler.asked, std::vector<std::string>{"marlune /a%b/marlune"});
    const auto lines = logs_.lines();
    // Has to be an ASSERT: the loop below indexes c.lines by the number of logged lines and would
    // run past its end if more had been logged.
    ASSERT_EQ(lines.size(), c.lines.size()) << log_text();
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].find(c.lines[i]) != std::string::npos) << lines[i];
  }
}

}  // namespace
}  // namespace marlune
