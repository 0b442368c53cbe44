/*
 * Breaks the URL of a browser sign-in return into parameters and works out who signed in.
 * read_params merges query and fragment into one map and decode_jwt_payload reads the token's
 * claims; resolve_identity takes both, and the map wins. Input that can't be read comes back as an
 * empty optional, not an exception, so a caller can go on with the parameters alone. The functions
 * share no state, and the last three only shape text for log lines.
 */
#include "lib/sign_in/deep_link_params.h"

#include <charconv>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/log.h"
#include "common/strict_json.h"
#include "common/utf8.h"
#include "shell/bridge.h"

namespace marlune::deep_link {
namespace {

// A null `j` or a member of another type counts as missing: {"sub": 7} gives none for "sub", where
// get<std::string>() alone would throw.
std::optional<std::string> text_member(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> param(const std::map<std::string, std::string>& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

}  // namespace

bool is_sign_in_return(std::string_view s) { return s.starts_with(kAuthSuccess); }
bool is_own_url(std::string_view s) { return s.starts_with(kSchemePrefix); }

Params read_params(const WebUrl& url) {
  Params p;
  if (url.query) {
    for (auto& [k, v] : parse_form_urlencoded(*url.query)) {
      ++p.query_pairs;
      // Assignment lets a later pair overwrite: "a=1&a=2" leaves a=2 with query_pairs at 2 and one
      // map entry.
      p.map[k] = v;
    }
  }
  if (url.fragment) {
    p.fragment_present = true;
    std::string_view rest = *url.fragment;
    for (;;) {
      const auto amp = rest.find('&');
      const std::string_view piece = rest.substr(0, amp);
      // try_emplace keeps what the query already set: "?a=1#a=2&b=x%20y" gives a=1 and b="x%20y",
      // still percent-encoded. Splitting at the first "=" leaves later ones in the value, so
      // "t=ab==" yields "ab==".
      if (auto eq = piece.find('='); eq != std::string_view::npos)
        p.map.try_emplace(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
      // Must come before the removal: npos + 1 wraps to 0, so the last piece would be read again
      // without end.
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  return p;
}

std::optional<std::int64_t> parse_expires_in(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars takes the minus itself, so the most negative value reads too.
  std::string number = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Out-of-range numbers end here: "9223372036854775808" gives none, while the same digits after a
  // minus still fit.
  if (ec != std::errc() || ptr != number.data() + number.size()) return std::nullopt;
  return value;
}

std::optional<nlohmann::json> decode_jwt_payload(std::string_view token) {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) {
    log::app().warn("[auth-deeplink] JWT has fewer than 2 parts, cannot decode");
    return std::nullopt;
  }
  std::string_view second = token.substr(dot + 1);
  // "a.b.c" and "a.b" both give "b": without a second dot, find returns npos and substr keeps the
  // rest.
  second = second.substr(0, second.find('.'));
  auto bytes = base64::decode_url(second);
  if (!bytes) {
    log::app().warn("[auth-deeplink] JWT base64 decode failed: {}", bytes.error());
    return std::nullopt;
  }
  // The strict reader's errors give a position, never the token's content.
  auto tree = json::parse(*bytes);
  if (!tree) {
    log::app().warn("[auth-deeplink] JWT JSON parse failed: {}", tree.error().text());
    return std::nullopt;
  }
  nlohmann::json claims = json::to_nlohmann(*tree);
  // Only the claims' names are logged, not their values. JSON that is no object is still returned;
  // resolve_identity then finds nothing in it.
  if (claims.is_object()) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : claims.items()) keys.push_back(k);
    log::app().info("[auth-deeplink] JWT decoded, keys: Some({})", debug_list(keys));
  } else {
    log::app().info("[auth-deeplink] JWT decoded, keys: None");
  }
  return claims;
}

Identity resolve_identity(const std::map<std::string, std::string>& params, const std::optional<nlohmann::json>& claims) {
  // A default json is null, so without claims each lookup below falls through to none. It must
  // outlive `c`, which may refer to it.
  const nlohmann::json none;
  const nlohmann::json& c = claims ? *claims : none;
  nlohmann::json meta;
  if (c.is_object()) {
    if (auto it = c.find("user_metadata"); it != c.end() && it->is_object()) meta = *it;
  }
  Identity id;
  id.user_id = param(params, "user_id").value_or(text_member(c, "sub").value_or(""));
  id.email = param(params, "email").value_or(text_member(c, "email").value_or(""));
  // Unlike the id and email, which fall back to "", the name and avatar stay unset when no source
  // has them.
  if (auto p = param(params, "display_name")) id.display_name = p;
  else if (auto f = text_member(meta, "full_name")) id.display_name = f;
  else id.display_name = text_member(meta, "name");
  if (auto p = param(params, "avatar_url")) id.avatar_url = p;
  else id.avatar_url = text_member(meta, "avatar_url");
  return id;
}

std::string debug_string(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up don't compare as negative, below 0x20, and get
  // escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + debug_string(items[i]);
  return out + "]";
}

std::string log_form(std::string_view url, std::size_t max_bytes) {
  // Cutting first keeps query and fragment values out of the result whatever `max_bytes` is.
  const std::string cut = shell::loggable_url(url);
  return std::string(utf8::prefix_bytes(cut, max_bytes));
}

}  // namespace marlune::deep_link
