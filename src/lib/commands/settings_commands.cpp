#include "lib/commands/settings_commands.h"

#include "analytics/analytics.h"
#include "common/log.h"
#include "lib/app_state.h"
#include "lib/audio_glue.h"
#include "lib/island.h"

namespace marlune::commands {
namespace {

using settings::IslandLayout;
using settings::Settings;

bool same_layout(const IslandLayout& a, const IslandLayout& b) {
  // Field by field so that a NaN offset never compares equal.
  if (a.mode != b.mode || a.dock_edge != b.dock_edge || a.snap_enabled != b.snap_enabled) return false;
  if (!(a.dock_offset == b.dock_offset)) return false;
  if (a.freeform_position.has_value() != b.freeform_position.has_value()) return false;
  if (a.freeform_position &&
      (!(a.freeform_position->x == b.freeform_position->x) || !(a.freeform_position->y == b.freeform_position->y)))
    return false;
  return true;
}

std::string debug_optional(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({:?})", *v) : std::string("None");
}

}  // namespace

CommandResult get_settings(const CommandContext& c, const CommandArgs&) {
  return settings::to_json(c.state->settings.get());
}

CommandResult save_settings(const CommandContext& c, const CommandArgs& a) {
  auto incoming = a.required<Settings>("newSettings", settings::read_settings);
  if (!incoming) return unexpected(incoming.error());
  Settings next = std::move(*incoming);
  auto& state = *c.state;

  bool mic_changed = false;
  bool layout_changed = false;
  state.settings.with([&](Settings& live) {
    mic_changed = live.selected_microphone != next.selected_microphone;
    layout_changed = !same_layout(live.island_layout, next.island_layout);
  });

  auto& hk = *state.hotkey_config;
  hk.trigger_key.set(next.hotkey_trigger);
  log::app().info("Trigger key updated to: {}", settings::display_name(next.hotkey_trigger));
  hk.long_record_key.set(next.long_record_key);
  log::app().info("Long record key updated to: {}", settings::display_name(next.long_record_key));
  hk.command_key.set(next.command_key);
  log::app().info("Command key updated to: {}", settings::display_name(next.command_key));
  hk.command_mode_enabled.store(next.command_mode_enabled);
  hk.command_activation.set(next.command_activation);
  log::app().info("Command activation mode updated to: {}", settings::log_name(next.command_activation));

  Result<void, settings::SettingsError> saved;
  {
    auto live = state.settings.lock();
    // Keys only native code writes come from the live record, so a page holding an older copy
    // never erases hotwords, onboarding state or the device id written meanwhile.
    next.user_hotwords = live->user_hotwords;
    next.onboarding_completed_users = live->onboarding_completed_users;
    next.device_id = live->device_id;
    *live = next;
    saved = live->save();
  }
  // An opt-out takes effect even when the file could not be written.
  analytics::set_enabled(next.analytics_enabled);
  if (!saved) return unexpected(saved.error().message());

  if (layout_changed && c.shell->has_window(shell::kIsland)) {
    if (auto r = apply_island_layout_to_window(*c.shell, next.island_layout); !r) return unexpected(r.error());
  }
  if (mic_changed) {
    log::app().info("Microphone changed to: {}, recreating AudioManager...", debug_optional(next.selected_microphone));
    // Opening a device takes up to 5 s: the reply does not wait for it.
    state.microphone_reopener.reopen(next.selected_microphone);
  }
  return nlohmann::ordered_json(nullptr);
}

}  // namespace marlune::commands
