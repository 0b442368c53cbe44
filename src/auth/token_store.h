#pragma once

// The stored sign-in: "tokens.json" and "user.json" in the program's "auth" folder (the only copy
// that survives), each mirrored to the credential store, which is written after the file and
// read before it. No state of its own: every call looks the folder up afresh. Any thread; blocks
// on the disk (and `clear` for up to 200 ms between attempts). Log target
// "marlune_lib::auth::token_store".

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/records.h"
#include "common/result.h"
#include "platform/credential_store.h"

namespace marlune::auth {

inline constexpr std::string_view kCredentialService = "com.marlune.app";

class TokenStore {
 public:
  TokenStore() = delete;

  static Result<void, std::string> save(const AuthTokens& tokens);
  static std::optional<AuthTokens> load();
  static Result<void, std::string> save_user_info(const UserInfo& user);
  static std::optional<UserInfo> load_user_info();
  // Removes both records; the failure text names every problem.
  static Result<void, std::string> clear();
  // Removes the user record alone.
  static Result<void, std::string> clear_user_info();

  // <configuration directory>/marlune/auth (else the data directory, else "./marlune/auth").
  static std::filesystem::path fallback_dir();
  // Creates the missing folders (the last one owner-only) and writes `text` whole, owner-only.
  static Result<void, std::string> save_to_file(const std::filesystem::path& path, std::string_view text);
  // The whole file, or nothing when it is missing, unreadable or not UTF-8. No log.
  static std::optional<std::string> load_from_file(const std::filesystem::path& path);

  // Replaces the credential store (the null store until then). Any thread.
  static void use_credential_store(std::shared_ptr<platform::CredentialStore> store);
};

}  // namespace marlune::auth
