/*
 * Takes a browser sign-in from its returning URL to a stored account. URLs arrive either as
 * arguments of a second program start or as a deep-link event. Both ways pick out the sign-in
 * returns and post them to the shell's loop, where handle_auth_deeplink checks that a sign-in was
 * pending, reads the tokens and stores them. It then works out who signed in, tells the pages,
 * brings the dashboard forward and starts two follow-ups.
 */
#include "lib/sign_in/deep_link.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analytics/analytics.h"
#include "common/log.h"
#include "lib/app_state.h"
#include "lib/sign_in/deep_link_params.h"
#include "lib/sign_in/session_restore.h"
#include "shell/app_config.h"

namespace marlune {
namespace {

using deep_link::debug_list;
using deep_link::debug_string;
using deep_link::log_form;

const char* yes_no(bool b) { return b ? "true" : "false"; }

std::string result_text(const Result<void, std::string>& r) {
  return r ? std::string("Ok(())") : fmt::format("Err({})", debug_string(r.error()));
}

// The handler runs on the main thread; the task keeps the state, not the shell, alive.
void post_sign_in(const std::shared_ptr<shell::Shell>& shell, const std::shared_ptr<AppState>& state, std::string url) {
  // The task owns its copy of the URL, since the caller's string may be gone when it runs. If the
  // shell has gone by then, the return is dropped before the pending sign-in is taken.
  shell->post([weak = std::weak_ptr<shell::Shell>(shell), state, url = std::move(url)] {
    if (auto s = weak.lock()) handle_auth_deeplink(url, s, state);
  });
}

}  // namespace

// The outcome goes to the log only; the caller learns nothing of it. A failure and a hidden entry
// are reported each time, a fresh registration once it is made, and an entry that needed no
// registration passes silently.
void register_deep_link_handler(platform::SchemeHandler& handler, const std::filesystem::path& program) {
  auto done = handler.ensure(std::string(shell::kDeepLinkScheme), program);
  // Said at every start: until it is mended, a browser sign-in never reaches the program.
  if (!done) {
    log::app().warn("[deep-link] the browser sign-in cannot come back to this program: {}", done.error());
    return;
  }
  if (done->hidden_by_user) {
    log::app().info("[deep-link] {} is hidden (Hidden=true): the browser sign-in will not come back while it is hidden",
                    done->entry.string());
    return;
  }
  if (!done->registered) return;
  log::app().info("[deep-link] registered {} as the handler of marlune:// links", done->entry.string());
  if (done->problem) log::app().warn("[deep-link] {}", *done->problem);
}

// Each argument is judged by itself, so one that is not ours is skipped without stopping the rest.
// A sign-in return does not raise the dashboard here, because its handler does so after the
// account is stored; another URL of ours raises it at once.
void single_instance_callback(const std::shared_ptr<shell::Shell>& shell, const std::shared_ptr<AppState>& state,
                              const std::vector<std::string>& args) {
  std::vector<std::string> shown;
  for (const auto& a : args) shown.push_back(log_form(a));
  log::app().info("[auth-deeplink] single-instance callback, args count={}, args={}", args.size(), debug_list(shown));
  for (const auto& a : args) {
    if (deep_link::is_sign_in_return(a)) {
      log::app().info("[auth-deeplink] single-instance: matched auth-success URL");
      post_sign_in(shell, state, a);
    } else if (deep_link::is_own_url(a) && shell->has_window(shell::kDashboard)) {
      (void)shell->show_window(shell::kDashboard);
      (void)shell->focus_window(shell::kDashboard);
    }
  }
}

void deep_link_listener(const std::shared_ptr<shell::Shell>& shell, const std::shared_ptr<AppState>& state,
                        const std::string& payload) {
  log::app().info("[auth-deeplink] deep-link://new-url event, payload={}", log_form(payload));
  // With exceptions turned off, malformed text gives a discarded value, which is no array and so
  // ends in the same error branch as a wrong shape.
  const auto urls = nlohmann::json::parse(payload, nullptr, false);
  // The whole array is checked before any URL is acted on, because get_ref below throws on a value
  // that is not a string. One number among the URLs therefore rejects them all, while an empty
  // array passes and does nothing.
  const bool strings = urls.is_array() && std::all_of(urls.begin(), urls.end(), [](const auto& u) { return u.is_string(); });
  if (!strings) {
    log::app().error("Failed to parse deep-link payload as JSON array");
    return;
  }
  log::app().info("[auth-deeplink] parsed {} URL(s) from deep-link event", urls.size());
  for (const auto& u : urls) {
    const auto& url = u.get_ref<const std::string&>();
    log::app().info("[auth-deeplink] deep-link URL: {}", log_form(url, 80));
    if (deep_link::is_sign_in_return(url)) {
      log::app().info("[auth-deeplink] deep-link: matched auth-success URL");
      post_sign_in(shell, state, url);
    }
  }
}

// Every early return here comes before the user record is touched, so a failed sign-in leaves the
// previous account's record as it was. Nothing is handed to the auth store until both tokens and a
// readable lifetime are present.
void handle_auth_deeplink(const std::string& url, const std::shared_ptr<shell::Shell>& shell,
                          const std::shared_ptr<AppState>& state) {
  log::app().info("[auth-deeplink] >>> handle_auth_deeplink called, url length={}", url.size());
  log::app().info("[auth-deeplink] url prefix: {}", log_form(url, 120));
  // Both ways in end here: a return is taken only for a sign-in this program started.
  if (!state->auth->take_browser_sign_in()) {
    log::app().warn("[auth-deeplink] ignoring a sign-in return that this program did not ask for");
    return;
  }
  auto parsed = parse_web_url(url);
  if (!parsed) {
    log::app().error("Failed to parse deep-link URL: {}", parsed.error());
    return;
  }
  const auto params = deep_link::read_params(*parsed);
  log::app().info("[auth-deeplink] query param count={}, fragment present={}", params.query_pairs,
                  yes_no(params.fragment_present));
  // Keys only, since the values include the tokens.
  std::vector<std::string> keys;
  for (const auto& [k, v] : params.map) keys.push_back(k);
  log::app().info("[auth-deeplink] all params keys: {}", debug_list(keys));

  // Tells an absent key from an empty value: a key present with no text still counts as found.
  auto find = [&](const char* key) -> std::optional<std::string> {
    auto it = params.map.find(key);
    if (it == params.map.end()) return std::nullopt;
    return it->second;
  };
  const auto access = find("access_token");
  const auto refresh = find("refresh_token");
  const auto expires_text = find("expires_in");
  const auto expires_in = deep_link::parse_expires_in(expires_text.value_or(""));
  log::app().info("[auth-deeplink] has access_token={}, has refresh_token={}, expires_in={}", yes_no(access.has_value()),
                  yes_no(refresh.has_value()), expires_in ? fmt::format("Some({})", *expires_in) : "None");
  // The lifetime must have parsed, not just be present. The error below reports presence instead,
  // so an unreadable expires_in shows there as true but as None in the line logged before.
  if (!access || !refresh || !expires_in) {
    log::app().error("Missing required OAuth parameters in deep-link. access_token={}, refresh_token={}, expires_in={}",
                     yes_no(access.has_value()), yes_no(refresh.has_value()), yes_no(expires_text.has_value()));
    analytics::track("login_failed", {{"provider", "google"}, {"error_code", "missing_oauth_params"}});
    return;
  }
  log::app().info("[auth-deeplink] tokens present, access_token length={}", access->size());

  auto& auth = *state->auth;
  // Stored before the identity is worked out, so a token whose payload cannot be decoded still
  // signs the user in.
  if (auto stored = auth.handle_oauth_callback(*access, *refresh, *expires_in); !stored) {
    const std::string text = stored.error().message();
    log::app().error("Failed to handle OAuth callback: {}", text);
    analytics::track("login_failed", {{"provider", "oauth"}, {"error_code", text}});
    return;
  }
  log::app().info("[auth-deeplink] handle_oauth_callback OK, tokens stored");
  log::app().info("[auth-deeplink] decoding JWT payload...");
  const auto claims = deep_link::decode_jwt_payload(*access);
  log::app().info("[auth-deeplink] JWT decode result: {}", claims ? "OK" : "FAILED");
  log::app().info("[auth-deeplink] JWT user_metadata present: {}",
                  yes_no(claims && claims->is_object() && claims->contains("user_metadata")));

  // The claims may be absent here; the URL's own parameters are then all there is to go on, and
  // the id or email can come out empty.
  const auto id = deep_link::resolve_identity(params.map, claims);
  analytics::track("login_succeeded", {{"provider", "oauth"},
                                       {"has_email", !id.email.empty()},
                                       {"has_display_name", id.display_name.has_value()}});
  if (!id.user_id.empty()) analytics::set_identity_context(id.user_id);
  log::app().info("[auth-deeplink] extracted user_id='{}', email='{}', display_name={}", id.user_id, id.email,
                  id.display_name ? fmt::format("Some({})", debug_string(*id.display_name)) : "None");

  // A record needs both id and email. Without them the tokens stay and the old record is kept only
  // if its id matches: with "a" cached, a return for "b" lacking an email forgets "a", while a
  // return for "a" lacking one keeps it.
  if (!id.user_id.empty() && !id.email.empty()) {
    log::app().info("[auth-deeplink] >>> set_user + emit auth-user-ready");
    const auth::UserInfo user{id.user_id, id.email, id.display_name, id.avatar_url, std::string(auth::kRegistered)};
    auth.set_user(user);
    // Emitted after set_user, so a page that asks for the current user in response finds the new
    // one.
    shell->emit("auth-user-ready", auth::to_json(user));
    log::app().info("[auth-deeplink] emit auth-user-ready result: Ok(())");
    shell->emit("hotword-sync-needed", nullptr);
  } else {
    log::app().warn("[auth-deeplink] user_id or email empty, emitting auth-restored instead");
    // The previous account's record must not stay beside this account's tokens.
    if (auto cached = auth.current_user(); !cached || cached->id != id.user_id) auth.forget_user();
    shell->emit("auth-restored", nullptr);
  }

  const bool dashboard = shell->has_window(shell::kDashboard);
  log::app().info("[auth-deeplink] dashboard window exists: {}", yes_no(dashboard));
  if (dashboard) {
    auto shown = shell->show_window(shell::kDashboard);
    auto focused = shell->focus_window(shell::kDashboard);
    log::app().info("[auth-deeplink] window show={}, focus={}", result_text(shown), result_text(focused));
  }

  // Started last, when the tokens and the user record are settled. This one keeps the auth store
  // alive but not the shell; the next holds the state weakly and may be given an empty user id.
  spawn_follow_up([shell = std::weak_ptr<shell::Shell>(shell), auth = state->auth] {
    login_user_info_thread(shell, auth);
  });
  spawn_follow_up([user_id = id.user_id, state = std::weak_ptr<AppState>(state)] {
    login_bootstrap_thread(user_id, state);
  });
}

}  // namespace marlune
