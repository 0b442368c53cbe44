/*
 * Brings up what runs beside the main loop and hands each piece to Running, which takes it down
 * again. The menu-bar icon is the one step whose failure is returned. By then the start-up thread
 * and the deep-link subscription are already in Running, so its stop() must cope with a
 * half-finished setup.
 */
#include "lib/setup.h"

#include "common/log.h"
#include "common/stop_scope.h"
#include "lib/app_state.h"
#include "lib/sign_in/deep_link.h"
#include "lib/hotkey_services.h"
#include "lib/island.h"
#include "lib/sign_in/session_restore.h"
#include "permissions/permissions.h"
#include "shell/dashboard_window.h"

namespace marlune {

// Runs again from the destructor after an explicit call, hence the joinable() check. The stop
// request must precede the join, or quitting would wait for the start-up requests to finish by
// themselves.
void Running::stop() {
  visualizer.reset();
  hotkey.reset();
  deep_links.reset();
  startup_stop.request_stop();
  if (startup_session.joinable()) startup_session.join();
}

void startup_session_thread(std::shared_ptr<shell::Shell> shell, std::shared_ptr<AppState> state) {
  startup_session_restore(shell, state->auth, state);
  // Decided by the address alone, and only after the restore has returned; whether a sign-in was
  // restored plays no part.
  const bool empty = state->settings.with([](auto& s) { return s.marlune_server_url.empty(); });
  if (!empty) {
    log::app().info("Session active, no setup needed");
    return;
  }
  log::app().info("Setup needed, showing Dashboard");
  std::weak_ptr<shell::Shell> weak = shell;
  shell->post([weak] {
    if (auto s = weak.lock()) shell::show_and_focus_dashboard(*s);
  });
}

Result<void, std::string> setup(const SetupDeps& deps, Running& running) {
  auto& shell = *deps.shell;
  auto& state = *deps.state;

  if (shell.has_window(shell::kIsland)) {
    const auto layout = state.settings.with([](auto& s) { return s.island_layout; });
    (void)apply_island_layout_to_window(shell, layout);
  }

  if (deps.is_trusted()) {
    log::app().info("Accessibility permission: granted");
  } else {
    log::app().warn("Accessibility permission not granted — opening system settings");
    permissions::open_accessibility_settings();
  }

  // The thread shares ownership of the shell and the state, so both last until it is joined.
  // StopScope makes the quit token current for the waits inside.
  running.startup_session = std::thread([shell = deps.shell, state = deps.state, stop = running.startup_stop.get_token()] {
    StopScope scope(stop);
    startup_session_thread(shell, state);
  });

  std::weak_ptr<shell::Shell> weak_shell = deps.shell;
  std::weak_ptr<AppState> weak_state = deps.state;
  running.deep_links = shell.listen("deep-link://new-url", [weak_shell, weak_state](const std::string& payload) {
    auto s = weak_shell.lock();
    auto st = weak_state.lock();
    if (s && st) deep_link_listener(s, st, payload);
  });

  if (shell.has_window(shell::kDashboard)) (void)shell.hide_on_close(shell::kDashboard);

  if (auto icon = shell::install_menu_bar_icon(shell); !icon) return unexpected(icon.error());

  running.hotkey = hotkey::start_hotkey_thread(hotkey::HotkeyThreadDeps{
      make_hotkey_services(deps.state, deps.shell, deps.session), state.hotkey_config, deps.make_listener,
      deps.is_trusted, nullptr, deps.keys, deps.keyboard_grab});

  // The state is held weakly but the shell by plain reference, so this thread must end before the
  // shell does.
  running.visualizer = std::make_unique<audio::VisualizerThread>(audio::VisualizerSources{
      [weak_state] {
        auto st = weak_state.lock();
        return st && st->is_recording.get();
      },
      [weak_state](std::size_t n) -> std::optional<std::vector<float>> {
        auto st = weak_state.lock();
        if (!st) return std::nullopt;
        // Holding a copy keeps the manager alive during the read, even if a microphone change
        // empties the slot meanwhile.
        auto manager = st->audio_manager.get();
        if (!manager) return std::nullopt;
        return manager->get_recent_samples(n);
      },
      [&shell](std::string_view event, const nlohmann::json& payload) { shell.emit(event, payload); },
      {}});
  return {};
}

}  // namespace marlune
