/*
 * Serves the pages' requests on settings, the island's layout, the dashboard, onboarding,
 * permissions and the log folder. Arguments are read strictly first, and a bad one ends the
 * command before anything changes. Settings live in one guarded record in the shared state; the
 * bodies change it under its lock and then pass the change on to what depends on it, such as the
 * hotkey configuration, the island window and the microphone. Commands with nothing to tell reply
 * null.
 */
#include "lib/commands/core_commands.h"

#include <cmath>

#include "analytics/analytics.h"
#include "common/log.h"
#include "lib/app_state.h"
#include "lib/audio_glue.h"
#include "lib/island.h"
#include "lib/logging.h"
#include "permissions/permissions.h"
#include "platform/accessibility.h"
#include "shell/dashboard_window.h"

namespace marlune::commands {
namespace {

using settings::IslandLayout;
using settings::Settings;

// Tells save_settings whether the island window has to be placed again. Positions are compared
// only when both layouts have one; having one on a single side is already a difference.
bool same_layout(const IslandLayout& a, const IslandLayout& b) {
  // Field by field so that a NaN offset never compares equal.
  if (a.mode != b.mode || a.dock_edge != b.dock_edge || a.snap_enabled != b.snap_enabled) return false;
  // A NaN offset therefore counts as a change on each save, and the layout is applied again.
  if (!(a.dock_offset == b.dock_offset)) return false;
  if (a.freeform_position.has_value() != b.freeform_position.has_value()) return false;
  if (a.freeform_position &&
      (!(a.freeform_position->x == b.freeform_position->x) || !(a.freeform_position->y == b.freeform_position->y)))
    return false;
  return true;
}

// For log lines: a name comes out quoted and escaped, as Some("USB Mic"), so it cannot be confused
// with None, the default input.
std::string debug_optional(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({:?})", *v) : std::string("None");
}

nlohmann::ordered_json null() { return nlohmann::ordered_json(nullptr); }

}  // namespace

std::string file_uri(const std::filesystem::path& path) {
  std::string out = "file://";
  // Unsigned, because std::isalnum is undefined for negative values, which bytes above 127 would
  // be as plain char on many platforms.
  for (unsigned char ch : path.string()) {
    if (std::isalnum(ch) || ch == '/' || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

CommandResult get_settings(const CommandContext& c, const CommandArgs&) {
  return settings::to_json(c.state->settings.get());
}

// Takes the whole record from the page, not a difference. Order matters: changes are detected
// against the old record, the hotkey settings are switched, the record is merged and written, and
// only then are the window and the microphone told.
CommandResult save_settings(const CommandContext& c, const CommandArgs& a) {
  auto incoming = a.required<Settings>("newSettings", settings::read_settings);
  if (!incoming) return unexpected(incoming.error());
  Settings next = std::move(*incoming);
  auto& state = *c.state;

  bool mic_changed = false;
  bool layout_changed = false;
  // Compared now, because the live record is overwritten further down and the old values are gone
  // after that. The lock is released before the hotkey fields, which have locks of their own, are
  // touched.
  state.settings.with([&](Settings& live) {
    mic_changed = live.selected_microphone != next.selected_microphone;
    layout_changed = !same_layout(live.island_layout, next.island_layout);
  });

  // The hotkey side keeps its own copy of these values, so storing the record alone would leave
  // the old keys working until that copy was set.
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
    // Held over the merge and the write, so that no other command can change the record between
    // the copying of the native keys and the save.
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

  // Without an island window there is nothing to move; the layout is already in the stored record.
  if (layout_changed && c.shell->has_window(shell::kIsland)) {
    if (auto r = apply_island_layout_to_window(*c.shell, next.island_layout); !r) return unexpected(r.error());
  }
  if (mic_changed) {
    log::app().info("Microphone changed to: {}, recreating AudioManager...", debug_optional(next.selected_microphone));
    // Opening a device takes up to 5 s: the reply does not wait for it.
    state.microphone_reopener.reopen(next.selected_microphone);
  }
  return null();
}

CommandResult get_island_layout(const CommandContext& c, const CommandArgs&) {
  return settings::to_json(c.state->settings.with([](Settings& s) { return s.island_layout; }));
}

CommandResult save_island_layout(const CommandContext& c, const CommandArgs& a) {
  auto layout = a.required<IslandLayout>("islandLayout", settings::read_island_layout);
  if (!layout) return unexpected(layout.error());
  // The reply is the layout the helper returns, which the page should take over in place of the
  // one it sent.
  auto r = save_island_layout_and_reposition(*c.shell, *c.state, *layout);
  if (!r) return unexpected(r.error());
  return settings::to_json(*r);
}

// Goes the same way as a save, with a default-constructed layout in place of the page's.
CommandResult reset_island_layout(const CommandContext& c, const CommandArgs&) {
  auto r = save_island_layout_and_reposition(*c.shell, *c.state, IslandLayout{});
  if (!r) return unexpected(r.error());
  return settings::to_json(*r);
}

CommandResult capture_island_layout_from_window(const CommandContext& c, const CommandArgs&) {
  // Qualified to name the function in the outer namespace that does the work, not this command of
  // the same name.
  auto r = marlune::capture_island_layout_from_window(*c.shell, *c.state);
  if (!r) return unexpected(r.error());
  return settings::to_json(*r);
}

CommandResult show_dashboard(const CommandContext& c, const CommandArgs&) { return shell::show_dashboard(*c.shell); }

CommandResult hide_dashboard(const CommandContext& c, const CommandArgs&) { return shell::hide_dashboard(*c.shell); }

// For a signed-in user only the entry under their id counts, and a missing entry means false, even
// when the single onboarding_completed value is true. That value is used only when nobody is
// signed in, and it too defaults to false.
CommandResult get_onboarding_completed(const CommandContext& c, const CommandArgs&) {
  auto live = c.state->settings.lock();
  auto user = c.state->auth->current_user();
  if (user) {
    auto it = live->onboarding_completed_users.find(user->id);
    return it != live->onboarding_completed_users.end() && it->second;
  }
  return live->onboarding_completed.value_or(false);
}

CommandResult set_onboarding_completed(const CommandContext& c, const CommandArgs& a) {
  auto completed = a.required<bool>("completed", json::read_bool);
  if (!completed) return unexpected(completed.error());
  // One hold of the lock covers the change and the write, so save_settings cannot replace the
  // record in between.
  auto live = c.state->settings.lock();
  if (auto user = c.state->auth->current_user()) live->onboarding_completed_users[user->id] = *completed;
  if (auto saved = live->save(); !saved) return unexpected(saved.error().message());
  return null();
}

CommandResult set_onboarding_active(const CommandContext& c, const CommandArgs& a) {
  auto active = a.required<bool>("active", json::read_bool);
  if (!active) return unexpected(active.error());
  auto& s = *c.state;
  log::app().info("[onboarding] set_onboarding_active = {}, current is_command_mode = {}", *active,
                  s.is_command_mode.load());
  s.onboarding_active.store(*active);
  // Leaving onboarding clears the command-mode state it may have set up, so that the next
  // dictation does not start with an old target text or with the trigger keys still suppressed.
  // The cleanup runs on each false, also when onboarding was not active.
  if (!*active) {
    // The exchange clears the flag and yields its old value in one step, for the log line below.
    const bool was = s.is_command_mode.exchange(false);
    s.target_text.set(std::nullopt);
    s.target_source.set(std::string());
    s.onboarding_command_instruction.set(std::string());
    s.hotkey_suppressed.store(false);
    log::app().info("[onboarding] cleanup done: is_command_mode {} -> false, hotkey_suppressed -> false", was);
  }
  return null();
}

CommandResult set_onboarding_command_instruction(const CommandContext& c, const CommandArgs& a) {
  auto instruction = a.required<std::string>("instruction", json::read_string);
  if (!instruction) return unexpected(instruction.error());
  // Its length only, as the dictation logs it: the text is the user's.
  log::app().info("[onboarding] set_onboarding_command_instruction = {} chars", instruction->size());
  c.state->onboarding_command_instruction.set(*instruction);
  return null();
}

CommandResult track_analytics_event(const CommandContext&, const CommandArgs& a) {
  auto event = a.required<std::string>("event", json::read_string);
  if (!event) return unexpected(event.error());
  // Required like every argument the table does not mark optional; null is a value.
  auto properties =
      a.required<json::Value>("properties", [](const json::Value& v) -> json::Read<json::Value> { return v; });
  if (!properties) return unexpected(properties.error());
  analytics::track(*event, json::to_nlohmann(*properties));
  return null();
}

CommandResult check_permissions(const CommandContext&, const CommandArgs&) {
  return permissions::check_permissions(platform::accessibility_trusted());
}

CommandResult open_accessibility_settings(const CommandContext&, const CommandArgs&) {
  permissions::open_accessibility_settings();
  return null();
}

CommandResult request_accessibility_permission(const CommandContext&, const CommandArgs&) {
  // Nothing to prompt for here: the answer is whether the display offers what we need.
  return platform::accessibility_trusted();
}

CommandResult get_log_path(const CommandContext&, const CommandArgs&) {
  // Bytes that are not UTF-8 become U+FFFD.
  const auto text = nlohmann::ordered_json((log_dir() / "marlune.log").string())
                        .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // Parsing the repaired text gives a JSON string that is valid UTF-8. Dumping the raw path with
  // the library's default strict handling would throw on such bytes.
  return nlohmann::ordered_json::parse(text);
}

// A folder that cannot be opened is only logged; the page gets null either way.
CommandResult open_log_dir(const CommandContext& c, const CommandArgs&) {
  if (auto r = c.shell->open_url(file_uri(log_dir())); !r)
    log::app().warn("Failed to open the log folder: {}", r.error());
  return null();
}

}  // namespace marlune::commands
