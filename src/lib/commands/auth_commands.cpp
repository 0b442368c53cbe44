/*
 * Turns the pages' account requests into calls on the shared AuthManager and its answers into JSON
 * replies. Browser sign-in only starts here: a login URL is built, the pending sign-in is
 * registered and the browser is opened, so the reply says nothing about whether the user signed
 * in. Password sign-in and sign-up finish within the call and reply with the user. Failures go
 * back to the page as the error's text.
 */
#include "lib/commands/auth_commands.h"

#include "analytics/analytics.h"
#include "auth/auth_manager.h"
#include "common/log.h"
#include "lib/app_state.h"

namespace marlune::commands {
namespace {

using Json = nlohmann::ordered_json;

// Shared by the three browser sign-ins. Each step runs only when the one before it succeeded, so a
// failed URL leaves no sign-in pending and opens no browser.
CommandResult start_login(const CommandContext& c, std::string_view provider) {
  auto url = c.state->auth->build_login_url(provider);
  if (!url) return unexpected(url.error().message());
  // Before the browser opens: its return may come back at once.
  if (auto pending = c.state->auth->begin_browser_sign_in(); !pending) return unexpected(pending.error().message());
  if (auto opened = c.shell->open_url(*url); !opened) return unexpected(opened.error());
  return Json(nullptr);
}

// The common ending of sign-up and password sign-in: the user as JSON, or the error's message.
CommandResult user_reply(const Result<auth::UserInfo, auth::AuthError>& r) {
  if (!r) return unexpected(r.error().message());
  return auth::to_json(*r);
}

struct Credentials {
  std::string email;
  std::string password;
};

// Email is read first, so when both are missing the page hears about the email only.
Result<Credentials, std::string> credentials(const CommandArgs& a) {
  auto email = a.required<std::string>("email", json::read_string);
  if (!email) return unexpected(email.error());
  auto password = a.required<std::string>("password", json::read_string);
  if (!password) return unexpected(password.error());
  return Credentials{std::move(*email), std::move(*password)};
}

}  // namespace

CommandResult auth_start_login(const CommandContext& c, const CommandArgs& a) {
  auto provider = a.required<std::string>("provider", json::read_string);
  if (!provider) return unexpected(provider.error());
  return start_login(c, *provider);
}

CommandResult auth_login_email(const CommandContext& c, const CommandArgs&) { return start_login(c, "email"); }

CommandResult auth_login_google(const CommandContext& c, const CommandArgs&) { return start_login(c, "google"); }

CommandResult auth_logout(const CommandContext& c, const CommandArgs&) {
  // The remote sign-out comes first and its result is ignored, so the local sign-out below goes
  // ahead even when the service cannot be reached.
  auto& auth = *c.state->auth;
  (void)auth.remote_logout();
  auth.logout();
  analytics::clear_identity_context();
  if (auto opened = c.shell->open_url(auth::site_base_url() + "/auth/logout?silent=true"); !opened)
    log::app().warn("[logout] open_url failed (non-critical): {}", opened.error());
  return Json(nullptr);
}

CommandResult get_access_token(const CommandContext& c, const CommandArgs&) {
  auto token = c.state->auth->get_valid_token();
  if (!token) return unexpected(token.error().message());
  return Json(*token);
}

// Creates no account: a user already signed in is returned as is, and without one the call fails.
CommandResult auth_sign_in_anonymous(const CommandContext& c, const CommandArgs&) {
  if (auto user = c.state->auth->current_user()) return auth::to_json(*user);
  return unexpected(std::string("Anonymous sign-in is no longer supported. Please log in."));
}

CommandResult auth_is_logged_in(const CommandContext& c, const CommandArgs&) {
  return Json(c.state->auth->is_logged_in());
}

// Being signed out is a normal answer here, null, and not an error.
CommandResult auth_get_current_user(const CommandContext& c, const CommandArgs&) {
  if (auto user = c.state->auth->current_user()) return auth::to_json(*user);
  return Json(nullptr);
}

CommandResult auth_account_state(const CommandContext& c, const CommandArgs&) {
  return Json(auth::name(c.state->auth->account_state()));
}

CommandResult auth_sign_up(const CommandContext& c, const CommandArgs& a) {
  auto creds = credentials(a);
  if (!creds) return unexpected(creds.error());
  return user_reply(c.state->auth->sign_up(creds->email, creds->password));
}

CommandResult auth_login_password(const CommandContext& c, const CommandArgs& a) {
  auto creds = credentials(a);
  if (!creds) return unexpected(creds.error());
  return user_reply(c.state->auth->login_with_password(creds->email, creds->password));
}

}  // namespace marlune::commands
