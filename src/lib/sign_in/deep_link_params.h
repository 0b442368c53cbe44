#pragma once

// What a browser sign-in return carries: its parameters, the access token's claims and the
// identity they name. Pure helpers of the deep-link handler (decode_jwt_payload also logs).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "common/url.h"

namespace marlune::deep_link {

// Any text whose first bytes are exactly this is a sign-in return.
inline constexpr std::string_view kAuthSuccess = "marlune://auth-success";
inline constexpr std::string_view kSchemePrefix = "marlune://";

bool is_sign_in_return(std::string_view s);
bool is_own_url(std::string_view s);

struct Params {
  std::map<std::string, std::string> map;
  std::size_t query_pairs = 0;  // repeated keys counted again
  bool fragment_present = false;
};

// The query form-decoded (the last of a key wins), then the fragment's raw pieces for keys the
// map lacks (the first wins; pieces without "=" skipped).
Params read_params(const WebUrl& url);

// "+3600", "-5": an optional sign, then ASCII digits only, in the signed 64-bit range.
std::optional<std::int64_t> parse_expires_in(std::string_view text);

// The access token's second piece as JSON, or none (with a Warn line saying why).
std::optional<nlohmann::json> decode_jwt_payload(std::string_view access_token);

struct Identity {
  std::string user_id;
  std::string email;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
};

// Parameters first (present counts, even when empty), then the claims.
Identity resolve_identity(const std::map<std::string, std::string>& params, const std::optional<nlohmann::json>& claims);

// `s` in double quotes, with quotes, backslashes and control characters escaped.
std::string debug_string(std::string_view s);
// ["a", "b"]
std::string debug_list(const std::vector<std::string>& items);

// The text cut before its first "?" or "#", then to at most `max_bytes` whole characters.
std::string log_form(std::string_view url, std::size_t max_bytes = std::string_view::npos);

}  // namespace marlune::deep_link
