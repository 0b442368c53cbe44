/*
 * Turns a stored layout into a window position and a window position back into a layout, and moves
 * the island window through the shell accordingly. Both conversions work in logical pixels
 * relative to the monitor's corner. Showing the island reads the layout from the settings and
 * raises a counter, by which a waiting hide can tell that it is out of date. After a drag, the
 * capture path measures the window, derives a layout, saves it and then moves the window to where
 * that layout puts it.
 */
#include "lib/island.h"

#include <algorithm>

#include "common/log.h"
#include "lib/app_state.h"

namespace marlune {
namespace {

using settings::IslandDockEdge;
using settings::IslandLayout;
using settings::IslandLayoutMode;

struct Logical {
  double x, y, w, h;
};

Logical logical(const shell::Monitor& m) {
  // A scale of zero or less counts as 1, which keeps the divisions below defined. At scale 2, a
  // 3840 x 2160 monitor becomes 1920 x 1080.
  const double s = m.scale_factor > 0 ? m.scale_factor : 1.0;
  return {m.x / s, m.y / s, m.width / s, m.height / s};
}

// Lower bound first, upper second: on a monitor too small the upper bound wins.
double clamp(double v, double lo, double hi) { return std::min(hi, std::max(v, lo)); }

}  // namespace

LogicalPoint island_position(const IslandLayout& layout, const shell::Monitor& monitor) {
  const auto m = logical(monitor);
  // The furthest corner that still keeps the margins: on a 1920 x 1080 logical monitor, right is
  // 1478 and bottom is 856.
  const double right = m.w - kIslandWidth - kIslandSideMargin;
  const double bottom = m.h - kIslandHeight - kIslandBottomMargin;
  const LogicalPoint top_center{(m.w - kIslandWidth) * 0.5, kIslandTopMargin};
  LogicalPoint p = top_center;
  switch (layout.mode) {
    case IslandLayoutMode::TopCenter: break;
    case IslandLayoutMode::Docked: {
      // The offset counts from the centred spot along the edge. On a 1920-wide monitor an offset
      // of 100 gives 846, while 900 gives 1646 and is held to 1478.
      const double along_x = clamp((m.w - kIslandWidth) * 0.5 + layout.dock_offset, kIslandSideMargin, right);
      const double along_y = clamp((m.h - kIslandHeight) * 0.5 + layout.dock_offset, kIslandTopMargin, bottom);
      switch (layout.dock_edge) {
        case IslandDockEdge::Top: p = {along_x, kIslandTopMargin}; break;
        case IslandDockEdge::Bottom: p = {along_x, bottom}; break;
        case IslandDockEdge::Left: p = {kIslandSideMargin, along_y}; break;
        case IslandDockEdge::Right: p = {right, along_y}; break;
      }
      break;
    }
    case IslandLayoutMode::Freeform:
      // Without a stored position the island stays at the top centre set above.
      if (layout.freeform_position) {
        p = {clamp(layout.freeform_position->x, kIslandSideMargin, right),
             clamp(layout.freeform_position->y, kIslandTopMargin, bottom)};
      }
      break;
  }
  return {m.x + p.x, m.y + p.y};
}

IslandLayout layout_from_position(const shell::Monitor& monitor, shell::PhysicalPosition position, bool snap_enabled) {
  const auto m = logical(monitor);
  const double s = monitor.scale_factor > 0 ? monitor.scale_factor : 1.0;
  const double rx = (position.x - monitor.x) / s;
  const double ry = (position.y - monitor.y) / s;
  IslandLayout freeform;
  freeform.mode = IslandLayoutMode::Freeform;
  // The raw position is stored, even outside the margins; island_position clamps it when the
  // layout is applied.
  freeform.freeform_position = settings::IslandFreeformPosition{rx, ry};
  freeform.dock_edge = IslandDockEdge::Top;
  freeform.dock_offset = 0.0;
  freeform.snap_enabled = snap_enabled;
  if (!snap_enabled) return freeform;

  // Distances run from the window's sides to the monitor's edges, not to the margins. A window
  // dragged past an edge has a negative distance, so it snaps too.
  const std::pair<IslandDockEdge, double> distances[] = {
      {IslandDockEdge::Top, ry},
      {IslandDockEdge::Bottom, m.h - kIslandHeight - ry},
      {IslandDockEdge::Left, rx},
      {IslandDockEdge::Right, m.w - kIslandWidth - rx},
  };
  auto best = distances[0];
  for (const auto& d : distances) {
    if (d.second < best.second) best = d;  // strict: the earlier edge wins a tie
  }
  // A distance of exactly the threshold still snaps.
  if (best.second > kIslandSnapThreshold) return freeform;
  IslandLayout docked;
  docked.mode = IslandLayoutMode::Docked;
  docked.dock_edge = best.first;
  docked.freeform_position.reset();
  docked.snap_enabled = true;
  const bool horizontal = best.first == IslandDockEdge::Top || best.first == IslandDockEdge::Bottom;
  // The inverse of the docked case in island_position. On 1920 x 1080, a window at (700, 40) is
  // nearest the top, its offset is 700 - 746 = -46, and applying the layout puts it at (700, 6).
  docked.dock_offset = horizontal ? rx - (m.w - kIslandWidth) * 0.5 : ry - (m.h - kIslandHeight) * 0.5;
  return docked;
}

Result<void, std::string> apply_island_layout_to_window(shell::Shell& shell, const IslandLayout& layout) {
  auto current = shell.current_monitor(shell::kIsland);
  if (!current) return unexpected(current.error());
  // Having no current monitor is not an error: the primary one is tried next, then the first
  // listed, and with none at all the window is centred. Only a failed query for the current
  // monitor ends the call early.
  std::optional<shell::Monitor> monitor = *current;
  if (!monitor) {
    if (auto primary = shell.primary_monitor(); primary && *primary) monitor = **primary;
  }
  if (!monitor) {
    auto all = shell.available_monitors();
    if (all && !all->empty()) {
      monitor = all->front();
    } else {
      return shell.center_window(shell::kIsland);
    }
  }
  const auto p = island_position(layout, *monitor);
  return shell.set_window_position(shell::kIsland, p.x, p.y);
}

void show_island(shell::Shell& shell, AppState& state) {
  // Counted before anything else, so a delayed hide that comes due after this point finds a new
  // number and leaves the island alone.
  state.island_hide_generation->fetch_add(1);
  if (!shell.has_window(shell::kIsland)) return;
  const auto layout = state.settings.with([](auto& s) { return s.island_layout; });
  (void)shell.set_window_size(shell::kIsland, kIslandWidth, kIslandHeight);
  if (auto r = apply_island_layout_to_window(shell, layout); !r) {
    log::app().warn("show_island: failed to apply layout, using fallback center position: {}", r.error());
    (void)shell.center_window(shell::kIsland);
  }
  (void)shell.show_window(shell::kIsland);
}

void hide_island(shell::Shell& shell) {
  if (shell.has_window(shell::kIsland)) (void)shell.hide_window(shell::kIsland);
}

void hide_island_delayed(const std::shared_ptr<shell::Shell>& shell, AppState& state,
                         std::chrono::milliseconds delay, Clock& clock) {
  // If this reads 4 and a show then makes it 5, the timer sees the mismatch and does nothing. A
  // plain hide_island does not change the count.
  const auto seen = state.island_hide_generation->load();
  // The timer holds the shell weakly, so a waiting hide does not keep it alive, and captures the
  // counter's own pointer rather than `state`.
  state.island_hides.after(clock, clock.now() + delay,
                           [weak = std::weak_ptr<shell::Shell>(shell), generation = state.island_hide_generation, seen] {
                             if (generation->load() != seen) {
                               log::app().debug("hide_island_delayed cancelled (generation changed)");
                               return;
                             }
                             if (auto s = weak.lock()) hide_island(*s);
                           });
}

Result<IslandLayout, std::string> save_island_layout_and_reposition(shell::Shell& shell, AppState& state,
                                                                    const IslandLayout& layout) {
  {
    // The block releases the settings before the window calls below. A failed save returns from
    // here, so the window is not moved.
    auto s = state.settings.lock();
    s->island_layout = layout;
    if (auto saved = s->save(); !saved) return unexpected(saved.error().message());
  }
  // With no window the saved layout is still a success; show_island reads it from the settings.
  if (shell.has_window(shell::kIsland)) {
    if (auto r = apply_island_layout_to_window(shell, layout); !r) return unexpected(r.error());
  }
  return layout;
}

Result<IslandLayout, std::string> capture_island_layout_from_window(shell::Shell& shell, AppState& state) {
  // Read from the stored layout because the captured one replaces it whole, and the user's snap
  // choice must carry over.
  const bool snap = state.settings.with([](auto& s) { return s.island_layout.snap_enabled; });
  if (!shell.has_window(shell::kIsland)) return unexpected(std::string("Island window not found"));
  auto monitor = shell.current_monitor(shell::kIsland);
  if (!monitor) return unexpected(monitor.error());
  if (!*monitor) return unexpected(std::string("No monitor found for island window"));
  auto position = shell.window_outer_position(shell::kIsland);
  if (!position) return unexpected(position.error());
  // Saving also repositions, so a window dropped within the snap distance jumps to its docked
  // place at once.
  return save_island_layout_and_reposition(shell, state, layout_from_position(**monitor, *position, snap));
}

}  // namespace marlune
