#include "auth/auth_manager.h"

#include "common/utf8.h"
#include "common/log.h"

namespace marlune::auth {

nlohmann::ordered_json to_json(const UserInfo& u) {
  nlohmann::ordered_json j;
  j["id"] = u.id;
  j["email"] = u.email;
  j["display_name"] = u.display_name ? nlohmann::ordered_json(*u.display_name) : nlohmann::ordered_json(nullptr);
  j["avatar_url"] = u.avatar_url ? nlohmann::ordered_json(*u.avatar_url) : nlohmann::ordered_json(nullptr);
  j["account_state"] = u.account_state;
  return j;
}

std::string AuthError::message() const {
  switch (kind) {
    case Kind::NotLoggedIn: return "Not logged in";
    case Kind::Network: return "Network error: " + detail;
    case Kind::Auth: return "Auth error: " + detail;
    case Kind::TokenRefresh: return "Token refresh failed: " + detail;
  }
  return detail;
}

std::string AuthManager::normalized_base_url() const {
  std::string_view s = utf8::trim(supabase_url_);
  while (s.ends_with('/')) s.remove_suffix(1);
  if (s.empty()) return {};
  if (s.starts_with("http://") || s.starts_with("https://")) return std::string(s);
  while (s.starts_with('/')) s.remove_prefix(1);
  return "https://" + std::string(s);
}

Result<std::string, AuthError> AuthManager::get_valid_token() {
  return unexpected(AuthError{AuthError::Kind::NotLoggedIn, {}});
}

std::shared_ptr<AuthManager> AuthManager::create() {
  log::get("marlune_lib::auth").info("No stored auth tokens found");
  return std::make_shared<AuthManager>();
}

std::optional<UserInfo> AuthManager::current_user() const {
  std::lock_guard lock(state_mutex_);
  return user_;
}

void AuthManager::set_current_user(std::optional<UserInfo> user) {
  std::lock_guard lock(state_mutex_);
  user_ = std::move(user);
}

}  // namespace marlune::auth
