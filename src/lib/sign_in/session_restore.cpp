/*
 * Restores a stored sign-in at start-up and obtains speech sessions, both then and after a browser
 * sign-in. Either path copies the settings it needs, sends one bootstrap request and puts the
 * result into the shared state's speech_session; a failure is logged and leaves that field
 * untouched. Follow-up threads belong to one process-wide group, through which they are started,
 * awaited and cancelled.
 */
#include "lib/sign_in/session_restore.h"

#include <limits>

#include "analytics/analytics.h"
#include "api/marlune.h"
#include "common/log.h"
#include "common/thread_group.h"
#include "lib/app_state.h"

namespace marlune {
namespace {

constexpr std::string_view kAppVersion = "0.1.0";
constexpr std::string_view kLocale = "zh-CN";

struct BootstrapSettings {
  std::string server_url;
  std::string device_id;
  std::chrono::seconds timeout{0};
};

// Copies the values out, so the slow request that follows needs no access to the settings.
BootstrapSettings bootstrap_settings(AppState& state) {
  return state.settings.with([](const settings::Settings& s) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max());
    // A larger count would turn negative in the cast: with a 64-bit rep, 2^64 - 1 would become -1
    // second.
    return BootstrapSettings{s.marlune_server_url, s.device_id.value_or(""),
                             std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
                                 s.api_timeout_secs > kMax ? kMax : s.api_timeout_secs))};
  });
}

Result<api::marlune::MarLuneSession, std::string> bootstrap(const BootstrapSettings& b, std::string_view user_id) {
  return api::marlune::bootstrap(b.server_url, kAppVersion, b.device_id, kLocale, user_id, b.timeout);
}

// Never destroyed: a thread may end after the statics are gone.
ThreadGroup& follow_ups() {
  // Built on first use, once even if several threads arrive together.
  static auto* group = new ThreadGroup("Sign-in follow-up");
  return *group;
}

}  // namespace

void startup_session_restore(const std::shared_ptr<shell::Shell>& shell,
                             const std::shared_ptr<auth::AuthManager>& auth, const std::shared_ptr<AppState>& state) {
  if (!auth->try_restore_session()) {
    log::app().info("No existing session found; user must log in");
    return;
  }
  log::app().info("Auth session restored successfully");
  std::string user_id;
  if (auto user = auth->current_user()) {
    user_id = user->id;
    analytics::set_identity_context(user_id);
  }
  // Sent before the bootstrap, so a slow or failing request doesn't hold the pages up.
  shell->emit("auth-restored", nullptr);
  shell->emit("hotword-sync-needed", nullptr);
  const auto settings = bootstrap_settings(*state);
  if (settings.server_url.empty()) return;
  auto session = bootstrap(settings, user_id);
  if (!session) {
    log::app().warn("[Prewarm] MarLune bootstrap failed (non-critical): {}", session.error());
    return;
  }
  state->speech_session.set(std::move(*session));
  log::app().info("[Prewarm] MarLune session ready");
}

// The weak pointer lets the shell go away during the request; the event is then dropped. `auth` is
// shared because the request itself runs on it.
void login_user_info_thread(std::weak_ptr<shell::Shell> shell, std::shared_ptr<auth::AuthManager> auth) {
  auto user = auth->fetch_user_info();
  if (!user) {
    log::app().warn("Supabase user info enrich failed (non-critical): {}", user.error().message());
    return;
  }
  log::app().info("User info enriched from Supabase: {}", user->email);
  if (auto s = shell.lock()) s->emit("auth-user-ready", auth::to_json(*user));
}

void login_bootstrap_thread(std::string user_id, std::weak_ptr<AppState> weak) {
  BootstrapSettings settings;
  // The strong reference ends with this statement, so the request doesn't keep the state alive. If
  // the state is already gone, server_url stays empty and the next line returns.
  if (auto state = weak.lock()) settings = bootstrap_settings(*state);
  if (settings.server_url.empty()) return;
  auto session = bootstrap(settings, user_id);
  if (!session) {
    log::app().warn("[auth-deeplink] MarLune bootstrap after login failed (non-critical): {}", session.error());
    return;
  }
  // Locked anew because the state may have gone during the request; the session is then discarded.
  if (auto state = weak.lock()) state->speech_session.set(std::move(*session));
  log::app().info("[auth-deeplink] MarLune session bootstrapped after login");
}

void spawn_follow_up(std::function<void()> fn) { follow_ups().spawn(std::move(fn)); }

bool wait_follow_ups_ended(std::chrono::milliseconds timeout) { return follow_ups().wait_ended(timeout); }

// Doesn't wait; wait_follow_ups_ended tells whether the threads have ended.
void cancel_follow_ups() { follow_ups().request_stop(); }

}  // namespace marlune
