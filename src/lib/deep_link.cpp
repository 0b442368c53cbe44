/*
 * Sorts launch arguments and event URLs by prefix, and posts sign-in returns to the shell, where
 * they are logged and dropped. Both entry points pass each URL through loggable_url before it
 * reaches a log line. Other marlune URLs bring the dashboard forward when a second launch carries
 * them; from the event they are only logged.
 */
#include "lib/deep_link.h"

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "lib/app_state.h"
#include "shell/bridge.h"
#include "shell/dashboard_window.h"

namespace marlune {
namespace {

constexpr std::string_view kAuthSuccess = "marlune://auth-success";

// The browser sign-in return carries tokens; finishing it belongs to the account module.
void hand_to_deep_link_sign_in(const std::string& url) {
  log::app().warn("[auth-deeplink] browser sign-in is not available in this build; ignoring {}",
                  shell::loggable_url(url));
}

}  // namespace

void single_instance_callback(shell::Shell& shell, const std::vector<std::string>& args) {
  std::vector<std::string> shown;
  for (const auto& a : args) shown.push_back(shell::loggable_url(a));
  log::app().info("[auth-deeplink] single-instance callback, args count={}, args={}", args.size(), shown);
  for (const auto& a : args) {
    // Searching from position 0 backwards can match only at the start, so this is a prefix test.
    // It must come before the shorter prefix below, which a sign-in URL matches as well.
    if (a.rfind(kAuthSuccess, 0) == 0) {
      log::app().info("[auth-deeplink] single-instance: matched auth-success URL");
      // The lambda holds its own copy of the URL, since `a` refers into the caller's vector, which
      // may be gone when the posted work runs.
      shell.post([a] { hand_to_deep_link_sign_in(a); });
    } else if (a.rfind("marlune://", 0) == 0) {
      shell::show_and_focus_dashboard(shell);
    }
  }
}

void deep_link_listener(shell::Shell& shell, AppState&, const std::string& payload) {
  nlohmann::json urls;
  try {
    // Malformed text throws and leaves `urls` null, so the array check below catches it along with
    // valid JSON of another type.
    urls = nlohmann::json::parse(payload);
  } catch (const std::exception&) {
  }
  if (!urls.is_array()) {
    log::app().warn("[auth-deeplink] Failed to parse deep-link payload as JSON array");
    return;
  }
  std::vector<std::string> list;
  for (const auto& u : urls) {
    if (u.is_string()) list.push_back(u.get<std::string>());
  }
  std::vector<std::string> shown;
  for (const auto& u : list) shown.push_back(shell::loggable_url(u));
  log::app().info("[auth-deeplink] deep-link://new-url event, payload={}", nlohmann::json(shown).dump());
  log::app().info("[auth-deeplink] parsed {} URL(s) from deep-link event", list.size());
  for (const auto& u : list) {
    log::app().info("[auth-deeplink] deep-link URL: {}", shell::loggable_url(u));
    if (u.rfind(kAuthSuccess, 0) == 0) {
      log::app().info("[auth-deeplink] deep-link: matched auth-success URL");
      shell.post([u] { hand_to_deep_link_sign_in(u); });
    }
  }
}

}  // namespace marlune
