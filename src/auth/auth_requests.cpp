// The account manager's requests to the backend: sign-up, password sign-in, token refresh, the
// user record and the remote sign-out.

#include <initializer_list>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "auth/auth_log.h"
#include "auth/auth_manager.h"
#include "auth/token_store.h"
#include "common/http.h"
#include "common/redact.h"

namespace marlune::auth {
namespace {

constexpr std::string_view kNotConfigured = "Supabase URL not configured";

bool success(long status) { return status >= 200 && status <= 299; }

// A refusal's body as text for a log line or an error: valid UTF-8, without the secrets this
// request carried and without the values of token members. Empty when it did not arrive whole.
std::string quoted_body(const http::Response& r, std::initializer_list<std::string_view> secrets) {
  // A partly received body is not quoted at all.
  if (r.read_error) return {};
  std::string text = redact::without_secrets(utf8::lossy(r.body), secrets);
  // With exceptions off, text that is not JSON gives a discarded value, for which is_object() is
  // false; it is then returned with just the request's own secrets removed.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_object()) {
    for (const char* key : {"access_token", "refresh_token"}) {
      auto it = parsed.find(key);
      // `parsed` owns its strings, so the reference stays valid while `text` is moved and
      // replaced.
      if (it != parsed.end() && it->is_string())
        text = redact::without_secret(std::move(text), it->get_ref<const std::string&>());
    }
  }
  return text;
}

http::Request backend_request(const AuthConfig& config, std::string url, http::Method method) {
  http::Request r;
  r.url = std::move(url);
  r.method = method;
  // Requests without a body carry no content type; json_request() sets one again.
  r.content_type.reset();
  r.headers.push_back({"apikey", config.anon_key});
  r.total_timeout = config.total_timeout;
  r.connect_timeout = config.connect_timeout;
  return r;
}

http::Request json_request(const AuthConfig& config, std::string url, std::string body) {
  auto r = backend_request(config, std::move(url), http::Method::Post);
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

// Adds the user's access token to the `apikey` header that backend_request() puts on every
// request.
http::Request bearer_request(const AuthConfig& config, std::string url, http::Method method,
                             const std::string& access_token) {
  auto r = backend_request(config, std::move(url), method);
  r.headers.push_back({"Authorization", "Bearer " + access_token});
  return r;
}

// The body of a success answer, or the reason it did not arrive whole.
Result<std::string, std::string> success_body(const http::Response& r) {
  // Reported as an error so that a truncated body never reaches the JSON readers.
  if (r.read_error) return unexpected(*r.read_error);
  return r.body;
}

AuthError error(AuthError::Kind kind, std::string detail) { return AuthError{kind, std::move(detail)}; }

}  // namespace

// Shared by sign-up and password sign-in, which differ in path, error wording and the shape of a
// success answer. Both end in apply_token_response(), which stores and publishes the session;
// every earlier return leaves the stored session untouched.
Result<UserInfo, AuthError> AuthManager::password_request(std::string_view path, const std::string& email,
                                                          const std::string& password, bool signup) {
  // Must come before the request: apply_token_response() ignores answers while the flag is set,
  // and a logout() during the request sets it again, so the late answer is dropped.
  logged_out_.store(false);
  const std::string base = normalized_base_url();
  if (base.empty()) return unexpected(error(AuthError::Kind::Auth, std::string(kNotConfigured)));
  auto response = http::send(json_request(config_, base + std::string(path),
                                          to_json_text(PasswordLoginBody{email, password})));
  if (!response) return unexpected(error(AuthError::Kind::Network, response.error().message));
  if (!success(response->status)) {
    // The password is passed along so that a body echoing it does not carry it into the error
    // text.
    return unexpected(error(AuthError::Kind::Auth,
                            fmt::format("{} failed ({}): {}", signup ? "Signup" : "Login",
                                        http::status_text(response->status), quoted_body(*response, {password}))));
  }
  auto body = success_body(*response);
  if (!body) return unexpected(error(AuthError::Kind::Auth, body.error()));
  if (!signup) {
    auto parsed = read_token_response(*body);
    if (!parsed) return unexpected(error(AuthError::Kind::Auth, parsed.error().text()));
    return apply_token_response(*parsed);
  }
  auto parsed = read_signup_response(*body);
  if (!parsed) return unexpected(error(AuthError::Kind::Auth, parsed.error().text()));
  auto complete = complete_signup(*parsed);
  // A sign-up answer that complete_signup() cannot turn into a token response ends here, with no
  // session stored.
  if (!complete)
    return unexpected(error(AuthError::Kind::Auth, "Signup succeeded but email confirmation may be required"));
  return apply_token_response(*complete);
}

Result<UserInfo, AuthError> AuthManager::sign_up(const std::string& email, const std::string& password) {
  return password_request("/auth/v1/signup", email, password, true);
}

Result<UserInfo, AuthError> AuthManager::login_with_password(const std::string& email, const std::string& password) {
  return password_request("/auth/v1/token?grant_type=password", email, password, false);
}

Result<std::string, AuthError> AuthManager::get_valid_token() { return refresh_if_needed(); }

// Returns the current access token while it is fresh, otherwise renews it. The first check needs
// only the state lock, so callers with a fresh token never wait for a refresh under way. The
// request itself runs under the refresh lock but without the state lock, which is why the session
// is remembered in `basis` and compared before anything is changed.
Result<std::string, AuthError> AuthManager::refresh_if_needed() {
  {
    std::lock_guard lock(state_mutex_);
    if (!state_.tokens) return unexpected(error(AuthError::Kind::NotLoggedIn, {}));
    // Tokens count as due 60 seconds early: with an expiry of 1000, second 939 still returns the
    // stored token and second 940 refreshes.
    if (now() < saturating_sub(state_.tokens->expires_at, 60)) return state_.tokens->access_token;
  }
  // One refresh at a time: later callers wait here and then find the new token.
  std::lock_guard refresh(refresh_mutex_);
  Basis basis;
  {
    std::lock_guard lock(state_mutex_);
    if (!state_.tokens) return unexpected(error(AuthError::Kind::NotLoggedIn, {}));
    // Another caller may have refreshed during the wait for the lock. Without this second check,
    // each waiting caller would send a further refresh request.
    if (now() < saturating_sub(state_.tokens->expires_at, 60)) return state_.tokens->access_token;
    // Copied under the same lock as the check, so the count and the refresh token describe one and
    // the same session.
    basis = Basis{generation_, state_.tokens->refresh_token};
  }
  auth_log().info("Access token expiring soon, refreshing...");
  const std::string base = normalized_base_url();
  if (base.empty()) return unexpected(error(AuthError::Kind::TokenRefresh, std::string(kNotConfigured)));
  auto response = http::send(json_request(config_, base + "/auth/v1/token?grant_type=refresh_token",
                                          to_json_text(RefreshBody{basis.refresh_token})));
  // No answer: the stored session stays as it is.
  if (!response) return unexpected(error(AuthError::Kind::TokenRefresh, response.error().message));
  if (success(response->status)) {
    auto body = success_body(*response);
    // An answer that is cut short or unreadable fails this call but leaves the stored session in
    // place.
    if (!body) return unexpected(error(AuthError::Kind::TokenRefresh, body.error()));
    auto parsed = read_token_response(*body);
    if (!parsed) return unexpected(error(AuthError::Kind::TokenRefresh, parsed.error().text()));
    // With the basis given, the response is ignored if a sign-out or a new sign-in happened during
    // the request.
    const UserInfo user = apply_token_response(*parsed, basis);
    auth_log().info("Token refreshed for user: {}", user.email);
    // Read back from the state instead of from the response, which may have been ignored: after a
    // sign-out there are no tokens, and after a new sign-in the newer token is the right one.
    std::lock_guard lock(state_mutex_);
    if (!state_.tokens) return unexpected(error(AuthError::Kind::NotLoggedIn, {}));
    return state_.tokens->access_token;
  }
  // The conditional yields a temporary string that the reference keeps alive. When the body did
  // not arrive whole it is empty, and the status alone decides below.
  const std::string& raw = response->read_error ? std::string() : response->body;
  const std::string body = quoted_body(*response, {basis.refresh_token});
  auth_log().error("Token refresh failed ({}): {}", http::status_text(response->status), body);
  // Other failures, such as a 500, keep the session so that a later call can try again.
  const bool definitive = response->status == 401 || response->status == 403 ||
                          raw.find("refresh_token_not_found") != std::string::npos ||
                          raw.find("refresh_token_already_used") != std::string::npos;
  // A refusal of a session that has since been replaced says nothing about the new one.
  if (definitive && unchanged(basis)) {
    auth_log().warn("Definitive auth rejection, logging out");
    logout();
  }
  return unexpected(error(AuthError::Kind::TokenRefresh, body));
}

// Sends the stored access token as it is, without refreshing it first. A refused request is
// returned as an error and does not sign the user out.
Result<UserInfo, AuthError> AuthManager::fetch_user_info() {
  std::string access;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state_mutex_);
    if (!state_.tokens) return unexpected(error(AuthError::Kind::NotLoggedIn, {}));
    access = state_.tokens->access_token;
    // Remembered so that a sign-out during the request can be noticed even if a new sign-in has
    // reset the flag since.
    generation = generation_;
  }
  const std::string base = normalized_base_url();
  if (base.empty()) return unexpected(error(AuthError::Kind::Auth, std::string(kNotConfigured)));
  auto response = http::send(bearer_request(config_, base + "/auth/v1/user", http::Method::Get, access));
  if (!response) return unexpected(error(AuthError::Kind::Network, response.error().message));
  if (!success(response->status)) return unexpected(error(AuthError::Kind::Auth, "Failed to fetch user info"));
  auto body = success_body(*response);
  if (!body) return unexpected(error(AuthError::Kind::Auth, body.error()));
  auto parsed = read_supabase_user(*body);
  if (!parsed) return unexpected(error(AuthError::Kind::Auth, parsed.error().text()));
  UserInfo user = user_info_from(*parsed);

  // An answer that comes after a sign-out must not sign the user in again.
  std::lock_guard store(store_mutex_);
  // Unlike unchanged(), this does not compare refresh tokens: a token refresh during the request
  // keeps the same user, so the answer still counts. The lambda releases the state lock on return,
  // which lets it be taken again below.
  auto still_signed_in = [&] {
    std::lock_guard lock(state_mutex_);
    return !logged_out_.load() && generation_ == generation && state_.tokens.has_value();
  };
  if (!still_signed_in()) {
    auth_log().info("Ignoring user info because user has logged out");
    return unexpected(error(AuthError::Kind::NotLoggedIn, {}));
  }
  // The store lock has been held since the check above, so a logout() cannot clear the files
  // between the check and this write.
  if (auto saved = TokenStore::save_user_info(user); !saved)
    auth_log().warn("Failed to persist user info: {}", saved.error());
  std::lock_guard lock(state_mutex_);
  state_.user = user;
  state_.logged_in = true;
  return user;
}

// Ends the session at the backend only; memory and disk stay as they are. It needs the access
// token from the state, so it has to run before logout(), after which it would find no token and
// skip the request.
Result<void, std::string> AuthManager::remote_logout() {
  std::optional<std::string> access;
  {
    std::lock_guard lock(state_mutex_);
    if (state_.tokens) access = state_.tokens->access_token;
  }
  // Having nothing to end counts as success, as does a missing backend address below.
  if (!access) {
    auth_log().info("[logout] remote_logout skipped (no local access token)");
    return {};
  }
  const std::string base = normalized_base_url();
  if (base.empty()) {
    auth_log().info("[logout] remote_logout skipped (supabase url not configured)");
    return {};
  }
  auth_log().info("[logout] POST /auth/v1/logout?scope=local");
  auto response =
      http::send(bearer_request(config_, base + "/auth/v1/logout?scope=local", http::Method::Post, *access));
  // Covers a request that got no answer; a refusal by the backend is handled after the success
  // check.
  if (!response) {
    auth_log().warn("[logout] remote_logout request failed: {}", response.error().message);
    return unexpected(response.error().message);
  }
  if (success(response->status)) {
    auth_log().info("[logout] remote_logout succeeded (status={})", http::status_text(response->status));
    return {};
  }
  // The access token is removed here because the text goes both to the log and to the caller.
  const std::string body = quoted_body(*response, {*access});
  auth_log().warn("[logout] remote_logout non-2xx response: status={} body={}", http::status_text(response->status),
                  body);
  return unexpected(fmt::format("logout failed: {} {}", http::status_text(response->status), body));
}

}  // namespace marlune::auth
