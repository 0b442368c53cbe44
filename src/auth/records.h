#pragma once

// The account records and their JSON forms: the stored user and token pair, and the account
// backend's wire records. Writers give compact text in field order and never fail (invalid
// UTF-8 is replaced); readers are strict (missing and repeated fields, exact integer types, the
// array form) and their errors never quote the input.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/strict_json.h"

namespace marlune::auth {

// The account state; it has a single value, written "registered".
enum class AccountState { registered };
inline constexpr std::string_view kRegistered = "registered";
inline constexpr std::string_view name(AccountState) { return kRegistered; }

// The signed-in user. `account_state` is always "registered" (a text so callers may spell it).
struct UserInfo {
  std::string id;
  std::string email;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  std::string account_state = std::string(kRegistered);
  bool operator==(const UserInfo&) const = default;
};

// The token pair; `expires_at` is the access token's expiry in Unix seconds (UTC).
struct AuthTokens {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_at = 0;
  bool operator==(const AuthTokens&) const = default;
};

struct SupabaseUserMeta {
  std::optional<std::string> full_name;
  std::optional<std::string> avatar_url;
};

struct SupabaseUser {
  std::string id;
  std::optional<std::string> email;
  std::optional<SupabaseUserMeta> user_metadata;
};

struct SupabaseTokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_in = 0;
  SupabaseUser user;
};

// The sign-up answer: the same members, each optional (no tokens while the address awaits
// confirmation).
struct SupabaseSignupResponse {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_in;
  std::optional<SupabaseUser> user;
};

struct RefreshBody {
  std::string refresh_token;
};

struct PasswordLoginBody {
  std::string email;
  std::string password;
};

// Writers. Pure.
nlohmann::ordered_json to_json(const UserInfo& u);
std::string to_json_text(const UserInfo& u);
std::string to_json_text(const AuthTokens& t);
std::string to_json_text(const RefreshBody& b);
std::string to_json_text(const PasswordLoginBody& b);

// Readers of a whole JSON text or of an already parsed value. Pure.
json::Read<UserInfo> read_user_info(std::string_view text);
json::Read<UserInfo> read_user_info(const json::Value& v);
json::Read<AuthTokens> read_auth_tokens(std::string_view text);
json::Read<AccountState> read_account_state(std::string_view text);
json::Read<AccountState> read_account_state(const json::Value& v);
json::Read<SupabaseTokenResponse> read_token_response(std::string_view text);
json::Read<SupabaseSignupResponse> read_signup_response(std::string_view text);
json::Read<SupabaseUser> read_supabase_user(std::string_view text);
json::Read<SupabaseUser> read_supabase_user(const json::Value& v);
json::Read<SupabaseUserMeta> read_user_meta(std::string_view text);
json::Read<SupabaseUserMeta> read_user_meta(const json::Value& v);

// `a + b` and `a - b`, held at the ends of the 64-bit range instead of overflowing. Pure.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);

// The conversions the account manager makes. Pure.
UserInfo user_info_from(const SupabaseUser& user);
AuthTokens tokens_from(const SupabaseTokenResponse& response, std::int64_t now_unix);
// A sign-up answer whose four members are all there, as a token response.
std::optional<SupabaseTokenResponse> complete_signup(const SupabaseSignupResponse& response);

}  // namespace marlune::auth
