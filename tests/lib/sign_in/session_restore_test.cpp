/*
 * Runs the start-up restore of a stored sign-in, and the two follow-ups of a browser sign-in,
 * against fake account and speech services. A restore test first writes tokens to disk, then
 * builds a new AppState and calls startup_session_restore. The outcome is read from the requests
 * the fakes recorded, the shell's events, the log, the token file and the state. Results are
 * checked right after each call with no wait, so the functions must have done their work by the
 * time they return.
 */
#include "auth/token_store.h"
#include "sign_in_fixture.h"

namespace marlune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeAuthServer;
using testing::kSignInNow;

// The query is part of the key: scripted replies are set for this exact text, and "POST " plus it
// is the expected request line.
constexpr std::string_view kRefresh = "/auth/v1/token?grant_type=refresh_token";

class SessionRestore : public testing::SignInFixture {
 protected:
  // A stored sign-in of the fake's account with `left` seconds to go, optionally with its user record.
  void store_session(std::int64_t left, bool with_user) {
    // The tokens come from the fake itself, so an unscripted refresh or user request made with
    // them succeeds.
    auto s = auth_server_.issue(FakeAuthServer::kUser);
    // The fixture's clock stands still at kSignInNow, so `left` is exact: 61 gives an expiry of
    // 1'700'000'061. A failed ASSERT leaves only this helper, and the test goes on.
    ASSERT_TRUE(auth::TokenStore::save(auth::AuthTokens{s.access_token, s.refresh_token, kSignInNow + left}));
    if (with_user) {
      ASSERT_TRUE(auth::TokenStore::save_user_info(auth::UserInfo{"user-1", "cached@example.com", {}, {}, "registered"}));
    }
  }
  // Replaces the state that SetUp made, so nothing held in memory by an earlier restore can pass
  // for a restored one. An empty URL means the fake speech service, "none" means no service.
  void restore(std::string server_url = "") {
    start_app(std::move(server_url));
    startup_session_restore(shell_, state_->auth, state_);
  }
  bool stored() const { return fs::exists(auth_dir() / "tokens.json"); }
};

TEST_F(SessionRestore, OutcomesAgainstTheBackend) {
  struct Case {
    std::string_view name;
    std::int64_t left;        // seconds to the expiry; none stored when < -1000
    bool cached_user;
    std::function<void()> script;
    std::vector<std::string> requests;  // to the account backend, in order
    std::string restored_email;         // empty: not restored
    bool tokens_kept;
    std::string log;
  };
  const std::string user_get = "GET /auth/v1/user";
  const std::string refresh = "POST " + std::string(kRefresh);
  // 61 seconds left goes straight to the user request, 60 refreshes first. A 401 on the refresh
  // deletes the tokens and ignores the cached user, while a 500 keeps both and restores from the
  // cache. A 401 on the user request alone also falls back to the cache.
  const Case cases[] = {
      {"nothing stored", -5000, false, [] {}, {}, "", false, "No existing session found; user must log in"},
      {"not yet due", 61, false, [] {}, {user_get}, "user@example.com", true,
       "INFO marlune_lib::auth] Session restored (online) for: user@example.com"},
      {"due", 60, false, [] {}, {refresh, user_get}, "user@example.com", true, "Token refreshed for user: user@example.com"},
      {"refused with a cached user", 0, true, [&] { auth_server_.reply("POST", kRefresh, 401, "{}"); }, {refresh}, "",
       false, "Session invalidated by server, not restoring from cache"},
      {"server error with a cached user", 0, true, [&] { auth_server_.reply("POST", kRefresh, 500, "down"); },
       {refresh}, "cached@example.com", true, "Session restored (offline/local) for: cached@example.com"},
      {"user record refused with a cached user", 3600, true,
       [&] { auth_server_.reply("GET", "/auth/v1/user", 401, "{}"); }, {user_get}, "cached@example.com", true,
       "fetch_user_info failed: Auth error: Failed to fetch user info, trying local cache"},
      {"server error without a cached user", 0, false, [&] { auth_server_.reply("POST", kRefresh, 503, "busy"); },
       {refresh}, "", true, "Keeping the stored sign-in for the next start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auth::TokenStore::clear();
    // The fakes keep their records across the whole table, so each case counts from these two
    // marks.
    const auto before = auth_server_.requests().size();
    const auto boots_before = bootstraps().size();
    // Zero still stores a sign-in, one that is already due; only -5000 falls below the limit and
    // leaves the store empty.
    if (c.left > -1000) store_session(c.left, c.cached_user);
    c.script();
    shell_->clear_emitted();
    logs_.clear();
    restore();
    std::vector<std::string> lines;
    auto all = auth_server_.lines();
    for (auto i = before; i < all.size(); ++i) lines.push_back(all[i]);
    EXPECT_EQ(lines, c.requests);
    EXPECT_TRUE(logs_.contains(c.log)) << c.log;
    EXPECT_EQ(stored(), c.tokens_kept);
    const bool restored = !c.restored_email.empty();
    EXPECT_EQ(state_->auth->is_logged_in(), restored);
    if (restored) {
      EXPECT_EQ(state_->auth->current_user()->email, c.restored_email);
      EXPECT_EQ(shell_->emitted_names(), (std::vector<std::string>{"auth-restored", "hotword-sync-needed"}));
      // ASSERT rather than EXPECT, because back() on an empty vector is undefined.
      ASSERT_EQ(bootstraps().size(), boots_before + 1);
      EXPECT_EQ(bootstraps().back().header("X-User-Id"), "user-1");
      EXPECT_TRUE(state_->speech_session.get().has_value());
      EXPECT_TRUE(logs_.contains("INFO marlune_lib] [Prewarm] MarLune session ready"));
      EXPECT_TRUE(logs_.contains("INFO marlune_lib] Auth session restored successfully"));
    } else {
      EXPECT_TRUE(shell_->emitted().empty());
      EXPECT_EQ(bootstraps().size(), boots_before);
      EXPECT_TRUE(logs_.contains("INFO marlune_lib] No existing session found; user must log in"));
      EXPECT_FALSE(state_->auth->current_user());
    }
    // Withdraws both scripts, so a refusal set by one case does not depend on the next one
    // overwriting it.
    auth_server_.on("POST", kRefresh, nullptr);
    auth_server_.on("GET", "/auth/v1/user", nullptr);
  }
}

TEST_F(SessionRestore, PrewarmFollowsTheSettings) {
  // No speech service configured: both events, no bootstrap and no word about one.
  store_session(3600, false);
  restore("none");
  EXPECT_EQ(shell_->emitted_names(), (std::vector<std::string>{"auth-restored", "hotword-sync-needed"}));
  EXPECT_TRUE(bootstraps().empty());
  EXPECT_FALSE(logs_.contains("[Prewarm]"));

  // A failed bootstrap leaves the slot as it was; a good one replaces what is cached.
  speech_.on_bootstrap(500, "no");
  // Not restore(), which would build another state and lose the "old" session set below.
  start_app();
  state_->speech_session.set(api::marlune::MarLuneSession{"old", "ws://old"});
  startup_session_restore(shell_, state_->auth, state_);
  EXPECT_EQ(state_->speech_session.get()->session_token, "old");
  EXPECT_TRUE(logs_.contains("WARN marlune_lib] [Prewarm] MarLune bootstrap failed (non-critical): Bootstrap failed: HTTP 500 - no"));
  speech_.on_bootstrap(200, R"({"session_token":"new-token","ws_url":"ws://new"})");
  // Runs again on the same state, so "new-token" can only have replaced "old" in the slot.
  startup_session_restore(shell_, state_->auth, state_);
  EXPECT_EQ(state_->speech_session.get()->session_token, "new-token");
  auto body = nlohmann::json::parse(bootstraps().back().body);
  EXPECT_EQ(body["device_id"], "device-1");
  EXPECT_EQ(body["app_version"], "0.1.0");
  EXPECT_EQ(body["locale"], "zh-CN");
}

TEST_F(SessionRestore, SignInFollowUps) {
  // After a browser sign-in with no user id: the bootstrap goes without the header.
  login_bootstrap_thread("", state_);
  // Also the baseline for the count below: the fake speech service belongs to the fixture and
  // keeps its records when start_app makes a new state.
  ASSERT_EQ(bootstraps().size(), 1u);
  EXPECT_FALSE(bootstraps()[0].header("X-User-Id"));
  // No speech service: the bootstrap thread ends at once; the user-record thread still runs.
  start_app("none");
  login_bootstrap_thread("user-1", state_);
  EXPECT_EQ(bootstraps().size(), 1u);
  // This test stores no tokens, so the lookup ends with "Not logged in", which is logged as a
  // warning and emits no event.
  login_user_info_thread(shell_, state_->auth);
  EXPECT_TRUE(logs_.contains("WARN marlune_lib] Supabase user info enrich failed (non-critical): Not logged in"));
  EXPECT_TRUE(shell_->emitted().empty());
}

}  // namespace
}  // namespace marlune
