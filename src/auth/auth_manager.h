#pragma once

#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace marlune::auth {

// The signed-in user.
struct UserInfo {
  std::string id;
  std::string email;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  std::string account_state = "registered";
  bool operator==(const UserInfo&) const = default;
};

nlohmann::ordered_json to_json(const UserInfo& u);

// The account manager's error; message() is the display text the pages show.
struct AuthError {
  enum class Kind { NotLoggedIn, Network, Auth, TokenRefresh };
  Kind kind;
  std::string detail;
  std::string message() const;
};

// The account manager. Sign-in is not available in this build yet: nobody is ever signed in.
class AuthManager {
 public:
  static std::shared_ptr<AuthManager> create();

  // Any thread; takes the state lock briefly. Callers may hold the settings mutex.
  std::optional<UserInfo> current_user() const;
  bool is_logged_in() const { return current_user().has_value(); }
  // For tests and the sign-in flows.
  void set_current_user(std::optional<UserInfo> user);
  // The backend's base address as configured (MARLUNE_SUPABASE_URL or the build's default).
  const std::string& supabase_url() const { return supabase_url_; }
  // The backend's publishable key.
  const std::string& anon_key() const { return anon_key_; }
  // Pure: without blanks and trailing "/", "https://" in front when it has no scheme; empty when
  // not configured.
  std::string normalized_base_url() const;
  // Any thread; blocks for a refresh request (at most 5 s) when the token is about to expire.
  Result<std::string, AuthError> get_valid_token();

 private:
  mutable std::mutex state_mutex_;
  std::optional<UserInfo> user_;
  std::string supabase_url_;
  std::string anon_key_;
};

}  // namespace marlune::auth
