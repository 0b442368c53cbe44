#pragma once

// The island window: show, hide, delayed hide, placement from a layout, and a layout from where
// the user dragged it. Geometry is in logical pixels.

#include <chrono>
#include <memory>

#include "common/clock.h"
#include "common/result.h"
#include "settings/settings.h"
#include "shell/shell.h"

namespace marlune {

struct AppState;

inline constexpr double kIslandWidth = 428;
inline constexpr double kIslandHeight = 200;
inline constexpr double kIslandSideMargin = 14;
inline constexpr double kIslandTopMargin = 6;
inline constexpr double kIslandBottomMargin = 24;
inline constexpr double kIslandSnapThreshold = 56;

struct LogicalPoint {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPoint&) const = default;
};

// Where the island's top-left corner goes on `monitor` (absolute, logical).
LogicalPoint island_position(const settings::IslandLayout& layout, const shell::Monitor& monitor);
// The layout that keeps a window at `position` (physical) on `monitor`, snapped to an edge
// within 56 px when `snap_enabled`.
settings::IslandLayout layout_from_position(const shell::Monitor& monitor, shell::PhysicalPosition position,
                                            bool snap_enabled);

// Any thread. Counts a show, sizes, places and shows the island.
void show_island(shell::Shell& shell, AppState& state);
// Any thread. Hides at once.
void hide_island(shell::Shell& shell);
// Any thread; returns at once. Hides after `delay` on `clock` (which must outlive `state`)
// unless the island was shown meanwhile; `state` owns the wait, and its end cancels it.
void hide_island_delayed(const std::shared_ptr<shell::Shell>& shell, AppState& state,
                         std::chrono::milliseconds delay, Clock& clock = steady_clock());

Result<void, std::string> apply_island_layout_to_window(shell::Shell& shell, const settings::IslandLayout& layout);
Result<settings::IslandLayout, std::string> save_island_layout_and_reposition(shell::Shell& shell, AppState& state,
                                                                              const settings::IslandLayout& layout);
Result<settings::IslandLayout, std::string> capture_island_layout_from_window(shell::Shell& shell, AppState& state);

}  // namespace marlune
