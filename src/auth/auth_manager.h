#pragma once

// The account manager: the signed-in session of the one local user against the hosted account
// backend ("/auth/v1/..."), kept on disk through the token store. Shared by every thread.
// Locks, in this order: the refresh lock (held across a whole refresh), the store lock (held
// while a session change is written to disk and published), the state lock (held only to copy
// or replace values). Log target "marlune_lib::auth".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/records.h"
#include "common/result.h"

namespace marlune::auth {

// The account manager's error; message() is the display text the pages show.
struct AuthError {
  enum class Kind { NotLoggedIn, Network, Auth, TokenRefresh };
  Kind kind;
  std::string detail;
  std::string message() const;
};

struct AuthConfig {
  std::string supabase_url;  // as configured; normalised at every use
  std::string anon_key;
  std::chrono::milliseconds connect_timeout{3'000};
  std::chrono::milliseconds total_timeout{5'000};
  // Now as whole Unix seconds (UTC).
  std::function<std::int64_t()> now;
};

// MARLUNE_SUPABASE_URL and MARLUNE_SUPABASE_ANON_KEY (a set value as read, even empty), else the
// build's defaults. Any thread.
AuthConfig config_from_environment();
// MARLUNE_SITE_URL (else the build's default) without its trailing "/"; read at every call.
std::string site_base_url();

class AuthManager {
 public:
  // Nobody signed in, no backend configured, nothing loaded.
  AuthManager();
  explicit AuthManager(AuthConfig config);
  AuthManager(const AuthManager&) = delete;
  AuthManager& operator=(const AuthManager&) = delete;

  // Start-up: the environment's configuration and the stored session (signed in when tokens
  // are stored). Blocks on the disk.
  static std::shared_ptr<AuthManager> create();
  static std::shared_ptr<AuthManager> create(AuthConfig config);

  // Any thread; take the state lock briefly. Callers may hold the settings mutex.
  std::optional<UserInfo> current_user() const;
  bool is_logged_in() const;
  AccountState account_state() const { return AccountState::registered; }
  // For tests: replaces the user; signed in when one is given.
  void set_current_user(std::optional<UserInfo> user);

  // The backend's base address as configured (MARLUNE_SUPABASE_URL or the build's default).
  const std::string& supabase_url() const { return config_.supabase_url; }
  const std::string& anon_key() const { return config_.anon_key; }
  // Pure: without blanks and trailing "/", "https://" in front when it has no scheme; empty when
  // not configured.
  std::string normalized_base_url() const;
  // The browser sign-in address: the backend's authorize page for "google" and "apple", else the
  // web site's sign-in page naming the provider. Any thread.
  Result<std::string, AuthError> build_login_url(std::string_view provider) const;

  // Session changes. Any thread; block on the disk, never on the network.
  UserInfo apply_token_response(const SupabaseTokenResponse& response);
  Result<void, AuthError> handle_oauth_callback(const std::string& access_token, const std::string& refresh_token,
                                                std::int64_t expires_in);
  void set_user(const UserInfo& user);
  // Drops the user record (memory and file); the tokens stay.
  void forget_user();
  // Signs out locally and clears the stored session (a pending browser sign-in too); never fails.
  void logout();

  // Browser sign-in (pending_sign_in.h): a started one is recorded so that its return, and only
  // that, is taken. Any thread; block on the disk.
  Result<void, AuthError> begin_browser_sign_in();
  // True once for a sign-in started within the last 30 minutes.
  bool take_browser_sign_in();

  // Backend requests. Any worker thread; each blocks up to the 5 s request time-out (a token
  // refresh also waits for one under way).
  Result<UserInfo, AuthError> sign_up(const std::string& email, const std::string& password);
  Result<UserInfo, AuthError> login_with_password(const std::string& email, const std::string& password);
  Result<std::string, AuthError> get_valid_token();
  Result<std::string, AuthError> refresh_if_needed();
  Result<UserInfo, AuthError> fetch_user_info();
  // Asks the backend to end this session; failures are only reported.
  Result<void, std::string> remote_logout();
  // Start-up: whether the stored sign-in still holds (refreshed when due, confirmed with the
  // backend, else the cached user). Only a definitive refusal signs out; a transient failure
  // without a cached user leaves the stored session for the next start.
  bool try_restore_session();

 private:
  struct AuthState {
    std::optional<UserInfo> user;
    std::optional<AuthTokens> tokens;
    bool logged_in = false;
  };
  // What a session change was based on: the sign-out count and the refresh token then in use.
  struct Basis {
    std::uint64_t generation = 0;
    std::string refresh_token;
  };

  std::int64_t now() const;
  bool unchanged(const Basis& basis) const;  // state lock taken inside
  UserInfo apply_token_response(const SupabaseTokenResponse& response, const std::optional<Basis>& basis);
  // Signed out in memory for this run; the stored session stays.
  void forget_for_this_run();
  Result<UserInfo, AuthError> password_request(std::string_view path, const std::string& email,
                                               const std::string& password, bool signup);

  AuthConfig config_;
  mutable std::mutex state_mutex_;
  AuthState state_;
  std::uint64_t generation_ = 0;  // counts sign-outs; under the state lock
  std::mutex refresh_mutex_;
  std::mutex store_mutex_;
  std::atomic<bool> logged_out_{false};
};

}  // namespace marlune::auth
