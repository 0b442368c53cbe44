#pragma once

#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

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

// The account manager. Sign-in is not available in this build yet: nobody is ever signed in.
class AuthManager {
 public:
  static std::shared_ptr<AuthManager> create();

  // Any thread; takes the state lock briefly. Callers may hold the settings mutex.
  std::optional<UserInfo> current_user() const;
  bool is_logged_in() const { return current_user().has_value(); }
  // For tests and the sign-in flows.
  void set_current_user(std::optional<UserInfo> user);

 private:
  mutable std::mutex state_mutex_;
  std::optional<UserInfo> user_;
};

}  // namespace marlune::auth
