/*
 * Serves the page's requests about the island's layout and the dashboard window. Saving and
 * resetting share one helper that stores a layout and moves the window, and both reply with the
 * layout that helper returns, not the one they passed in.
 */
#include "lib/commands/window_commands.h"

#include "lib/app_state.h"
#include "lib/island.h"
#include "shell/dashboard_window.h"

namespace marlune::commands {
namespace {

using settings::IslandLayout;
using settings::Settings;

}  // namespace

CommandResult get_island_layout(const CommandContext& c, const CommandArgs&) {
  return settings::to_json(c.state->settings.with([](Settings& s) { return s.island_layout; }));
}

CommandResult save_island_layout(const CommandContext& c, const CommandArgs& a) {
  auto layout = a.required<IslandLayout>("islandLayout", settings::read_island_layout);
  if (!layout) return unexpected(layout.error());
  auto r = save_island_layout_and_reposition(*c.shell, *c.state, *layout);
  if (!r) return unexpected(r.error());
  return settings::to_json(*r);
}

CommandResult reset_island_layout(const CommandContext& c, const CommandArgs&) {
  // A reset is a save of a default-constructed layout, so the defaults are those of the
  // IslandLayout type.
  auto r = save_island_layout_and_reposition(*c.shell, *c.state, IslandLayout{});
  if (!r) return unexpected(r.error());
  return settings::to_json(*r);
}

CommandResult capture_island_layout_from_window(const CommandContext& c, const CommandArgs&) {
  // The marlune qualifier selects the island function explicitly, as this handler has the same
  // name.
  auto r = marlune::capture_island_layout_from_window(*c.shell, *c.state);
  if (!r) return unexpected(r.error());
  return settings::to_json(*r);
}

CommandResult show_dashboard(const CommandContext& c, const CommandArgs&) { return shell::show_dashboard(*c.shell); }

CommandResult hide_dashboard(const CommandContext& c, const CommandArgs&) { return shell::hide_dashboard(*c.shell); }

}  // namespace marlune::commands
