/*
 * Keeps the signed-in session in memory and mirrors it in the token store. A stored session is
 * loaded at creation; later sign-ins write to disk first and then publish under the state lock,
 * while signing out clears memory first and the disk after. Each of these changes holds the store
 * lock from its first write to its last, so two of them cannot interleave. A logged-out flag and a
 * sign-out counter let answers that arrive too late be recognised and dropped.
 */
#include "common/utf8.h"
#include "auth/auth_manager.h"

#include <cstdlib>

#include "common/url.h"
#include "auth/auth_log.h"
#include "auth/pending_sign_in.h"
#include "auth/token_store.h"
#include "common/build_config.h"

namespace marlune::auth {
namespace {

// A set variable as read (even empty), unless it is not valid text.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  // Text that is not valid counts as unset, so callers fall back to the build's default.
  if (utf8::lossy(s) != s) return std::nullopt;
  return s;
}

std::int64_t system_unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The result points into the storage behind `s` and is valid only as long as that is.
std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

spdlog::logger& auth_log() { return log::get("marlune_lib::auth"); }

std::string AuthError::message() const {
  switch (kind) {
    case Kind::NotLoggedIn: return "Not logged in";
    case Kind::Network: return "Network error: " + detail;
    case Kind::Auth: return "Auth error: " + detail;
    case Kind::TokenRefresh: return "Token refresh failed: " + detail;
  }
  return detail;
}

AuthConfig config_from_environment() {
  AuthConfig c;
  c.supabase_url = env_text("MARLUNE_SUPABASE_URL").value_or(build::kSupabaseUrl);
  c.anon_key = env_text("MARLUNE_SUPABASE_ANON_KEY").value_or(build::kSupabaseAnonKey);
  return c;
}

std::string site_base_url() {
  // The view refers to a temporary that lives until the end of this statement, so the copy into a
  // std::string has to be made here.
  return std::string(without_trailing_slashes(env_text("MARLUNE_SITE_URL").value_or(build::kSiteUrl)));
}

AuthManager::AuthManager() : AuthManager(AuthConfig{}) {}

AuthManager::AuthManager(AuthConfig config) : config_(std::move(config)) {
  // Guarantees that config_.now is callable, which now() relies on without checking.
  if (!config_.now) config_.now = system_unix_seconds;
}

std::shared_ptr<AuthManager> AuthManager::create() { return create(config_from_environment()); }

std::shared_ptr<AuthManager> AuthManager::create(AuthConfig config) {
  auto manager = std::make_shared<AuthManager>(std::move(config));
  // No lock is needed, as no other thread can have the manager yet. Stored tokens alone make the
  // session signed in, even if they have expired or no user record is cached; the expiry is looked
  // at in refresh_if_needed().
  if (auto tokens = TokenStore::load()) {
    auth_log().info("Restored auth tokens from credential store");
    manager->state_.tokens = std::move(*tokens);
    manager->state_.logged_in = true;
    if (auto user = TokenStore::load_user_info()) {
      auth_log().info("Restored cached user info: {}", user->email);
      manager->state_.user = std::move(*user);
    } else {
      auth_log().info("No cached user info found");
    }
  } else {
    auth_log().info("No stored auth tokens found");
  }
  return manager;
}

std::int64_t AuthManager::now() const { return config_.now(); }

std::optional<UserInfo> AuthManager::current_user() const {
  std::lock_guard lock(state_mutex_);
  return state_.user;
}

bool AuthManager::is_logged_in() const {
  std::lock_guard lock(state_mutex_);
  return state_.logged_in;
}

// Leaves the tokens alone, so a manager can report being signed in here while refresh_if_needed()
// still answers NotLoggedIn.
void AuthManager::set_current_user(std::optional<UserInfo> user) {
  std::lock_guard lock(state_mutex_);
  state_.logged_in = user.has_value();
  state_.user = std::move(user);
}

std::string AuthManager::normalized_base_url() const { return marlune::normalized_base_url(config_.supabase_url); }

Result<std::string, AuthError> AuthManager::build_login_url(std::string_view provider) const {
  const std::string site = site_base_url();
  // In this branch the provider is one of two plain words, so it goes into the address unencoded.
  if (provider == "google" || provider == "apple") {
    const std::string base = normalized_base_url();
    if (base.empty()) return unexpected(AuthError{AuthError::Kind::Auth, "Supabase URL not configured"});
    std::string redirect;
    // Escapes ':' and '/' and copies other characters as they are, so "://" becomes "%3A%2F%2F".
    for (char ch : site + "/auth/callback") {
      if (ch == ':') redirect += "%3A";
      else if (ch == '/') redirect += "%2F";
      else redirect += ch;
    }
    return base + "/auth/v1/authorize?provider=" + std::string(provider) + "&redirect_to=" + redirect;
  }
  // The provider comes from a page: encoded, so it cannot add parameters of its own.
  return site + "/auth/login?platform=desktop&provider=" + percent_encode(provider) +
         "&force_login=true";
}

// The counter reveals a sign-out, even one followed by a new sign-in; the refresh token reveals a
// session replaced without a sign-out. It locks the state mutex, which is not recursive, so the
// caller must not hold it.
bool AuthManager::unchanged(const Basis& basis) const {
  std::lock_guard lock(state_mutex_);
  return generation_ == basis.generation && state_.tokens && state_.tokens->refresh_token == basis.refresh_token;
}

UserInfo AuthManager::apply_token_response(const SupabaseTokenResponse& response) {
  return apply_token_response(response, std::nullopt);
}

UserInfo AuthManager::apply_token_response(const SupabaseTokenResponse& response, const std::optional<Basis>& basis) {
  const AuthTokens tokens = tokens_from(response, now());
  UserInfo user = user_info_from(response.user);
  // The store lock makes "not signed out, then written and published" one step against logout.
  std::lock_guard store(store_mutex_);
  // The flag catches a logout() that is still waiting for the store lock. The basis catches a
  // sign-out whose flag a newer sign-in has already reset. Password sign-ins pass no basis and
  // rely on the flag alone.
  if (logged_out_.load() || (basis && !unchanged(*basis))) {
    auth_log().info("Ignoring token response because user has logged out");
    return user;
  }
  // A failed write is only logged: the session still works from memory for this run.
  if (auto saved = TokenStore::save(tokens); !saved) auth_log().warn("Failed to persist tokens: {}", saved.error());
  if (auto saved = TokenStore::save_user_info(user); !saved)
    auth_log().warn("Failed to persist user info: {}", saved.error());
  // Taken only after the disk writes, so readers such as current_user() never wait for them.
  std::lock_guard lock(state_mutex_);
  state_.tokens = tokens;
  state_.user = user;
  state_.logged_in = true;
  return user;
}

Result<void, AuthError> AuthManager::handle_oauth_callback(const std::string& access_token,
                                                           const std::string& refresh_token,
                                                           std::int64_t expires_in) {
  // Lifts the mark of an earlier logout(); while it is set, token responses and fetched user
  // records are discarded.
  logged_out_.store(false);
  // `expires_in` counts from now, while the stored expiry is absolute: 3600 received at second
  // 1000 gives 4600.
  AuthTokens tokens{access_token, refresh_token, saturating_add(now(), expires_in)};
  std::lock_guard store(store_mutex_);
  // Unlike in apply_token_response(), a failed write ends the sign-in, and the session in memory
  // stays as it was. The user record is not set here; fetch_user_info() or set_user() fills it in.
  if (auto saved = TokenStore::save(tokens); !saved)
    return unexpected(AuthError{AuthError::Kind::Auth, saved.error()});
  std::lock_guard lock(state_mutex_);
  state_.tokens = std::move(tokens);
  state_.logged_in = true;
  return {};
}

void AuthManager::set_user(const UserInfo& user) {
  std::lock_guard store(store_mutex_);
  if (auto saved = TokenStore::save_user_info(user); !saved)
    auth_log().warn("Failed to persist user info: {}", saved.error());
  std::lock_guard lock(state_mutex_);
  state_.user = user;
  state_.logged_in = true;
}

void AuthManager::forget_user() {
  std::lock_guard store(store_mutex_);
  {
    // The state lock covers only the change in memory; the store lock alone is held during the
    // file access below.
    std::lock_guard lock(state_mutex_);
    state_.user.reset();
  }
  if (auto cleared = TokenStore::clear_user_info(); !cleared)
    auth_log().warn("Failed to clear cached user info: {}", cleared.error());
}

void AuthManager::logout() {
  // Set before waiting for the store lock. A token response already being written finishes first
  // and is wiped below; one that gets the lock later sees the flag and is ignored.
  logged_out_.store(true);
  std::lock_guard store(store_mutex_);
  {
    std::lock_guard lock(state_mutex_);
    // Counted and wiped under one lock, so unchanged() never sees the new count with the old
    // tokens.
    ++generation_;
    state_ = AuthState{};
  }
  if (auto cleared = TokenStore::clear(); !cleared) {
    auth_log().error("Failed to clear stored tokens: {}", cleared.error());
  } else {
    auth_log().info("TokenStore cleared successfully");
  }
  // Reads the store back to confirm the clearing. A leftover is only reported; the session in
  // memory is already gone.
  if (TokenStore::load()) {
    auth_log().error("CRITICAL: Tokens still present after clear!");
  } else {
    auth_log().info("Verified: tokens cleared");
  }
  if (auto user = TokenStore::load_user_info()) {
    auth_log().error("CRITICAL: User info still present after clear! email: {}", user->email);
  } else {
    auth_log().info("Verified: user info cleared");
  }
  // A browser sign-in begun before the logout must not be accepted when it returns.
  pending_sign_in::clear();
  auth_log().info("User logged out");
}

// A start that could not be recorded is reported as an error, because take_browser_sign_in() would
// have nothing to match its return against.
Result<void, AuthError> AuthManager::begin_browser_sign_in() {
  if (auto recorded = pending_sign_in::begin(now()); !recorded)
    return unexpected(AuthError{AuthError::Kind::Auth, recorded.error()});
  return {};
}

bool AuthManager::take_browser_sign_in() { return pending_sign_in::take(now()); }

}  // namespace marlune::auth
