/*
 * Checks where the island goes on a monitor, how a window position turns back into a layout, and
 * how showing, delayed hiding and capturing act on the window. The geometry tests are tables over
 * two functions that need no window. The window tests give each case a fresh state and a fake
 * shell. Delayed hides wait on a fake clock that the test advances, but finish on other threads,
 * so their effects are polled in real time.
 */
#include "lib/island.h"

#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_clock.h"
#include "fakes/fake_shell.h"
#include "support/app_fixture.h"
#include "lib/app_state.h"
#include "support/log_capture.h"
#include "support/temp_dirs.h"

namespace marlune {
namespace {

using namespace std::chrono_literals;
using settings::IslandDockEdge;
using settings::IslandFreeformPosition;
using settings::IslandLayout;
using settings::IslandLayoutMode;

const shell::Monitor kScreen{"main", 0, 0, 1440, 900, 1.0};
// Right of the first, at twice the density: logical 1440x900 at (720, 0).
const shell::Monitor kRetina{"second", 1440, 0, 2880, 1800, 2.0};

// The offset counts from the centred place along the edge: sideways for top and bottom, downwards
// for left and right.
IslandLayout docked(IslandDockEdge edge, double offset) {
  IslandLayout l;
  l.mode = IslandLayoutMode::Docked;
  l.dock_edge = edge;
  l.dock_offset = offset;
  return l;
}

IslandLayout freeform(std::optional<IslandFreeformPosition> p) {
  IslandLayout l;
  l.mode = IslandLayoutMode::Freeform;
  l.freeform_position = p;
  return l;
}

TEST(IslandGeometry, Placements) {
  struct Case {
    std::string_view name;
    IslandLayout layout;
    shell::Monitor monitor;
    LogicalPoint at;
  };
  // The 428 × 200 island centres at (1440 - 428) / 2 = 506 and (900 - 200) / 2 = 350, so left with
  // -20 gives 330. Clamping keeps x within 14 to 998 and y at 676 or less. On the tiny monitor the
  // upper bound for x is 400 - 428 - 14 = -42, below the lower bound 14, and it wins.
  const Case cases[] = {
      {"top-center", IslandLayout{}, kScreen, {506, 6}},
      {"docked top", docked(IslandDockEdge::Top, 0), kScreen, {506, 6}},
      {"docked top far right", docked(IslandDockEdge::Top, 1000), kScreen, {998, 6}},
      {"docked top far left", docked(IslandDockEdge::Top, -1000), kScreen, {14, 6}},
      {"docked bottom", docked(IslandDockEdge::Bottom, 10), kScreen, {516, 676}},
      {"docked left", docked(IslandDockEdge::Left, -20), kScreen, {14, 330}},
      {"docked right clamps down", docked(IslandDockEdge::Right, 5000), kScreen, {998, 676}},
      {"freeform inside", freeform(IslandFreeformPosition{100, 200}), kScreen, {100, 200}},
      {"freeform clamped", freeform(IslandFreeformPosition{-5, 2000}), kScreen, {14, 676}},
      {"freeform without position", freeform(std::nullopt), kScreen, {506, 6}},
      {"second monitor", docked(IslandDockEdge::Bottom, 0), kRetina, {720 + 506, 676}},
      {"tiny monitor: upper bound wins", docked(IslandDockEdge::Top, 0), shell::Monitor{"t", 0, 0, 400, 150, 1.0},
       {-42, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(island_position(c.layout, c.monitor), c.at);
  }
}

TEST(IslandGeometry, CaptureSnapsWithinFiftySixPixels) {
  struct Case {
    std::string_view name;
    shell::Monitor monitor;
    shell::PhysicalPosition at;
    bool snap;
    IslandLayout expected;
  };
  IslandLayout free_56_5 = freeform(IslandFreeformPosition{500, 56.5});
  IslandLayout bottom_tie = docked(IslandDockEdge::Bottom, -506);
  IslandLayout no_snap = freeform(IslandFreeformPosition{100, 10});
  no_snap.snap_enabled = false;
  // Positions are physical: on the second monitor x 2440 is (2440 - 1440) / 2 = 500, and y 112 is
  // 56, which still docks. The offset is then 500 - 506 = -6. On the right edge it is 400 - 350 =
  // 50, although the window reaches 88 pixels past the monitor.
  const Case cases[] = {
      {"56 px docks", kRetina, {1440 + 1000, 112}, true, docked(IslandDockEdge::Top, 500 - 506)},
      {"56.5 px stays free", kRetina, {1440 + 1000, 113}, true, free_56_5},
      {"top wins a tie with left", kScreen, {0, 0}, true, docked(IslandDockEdge::Top, -506)},
      {"bottom wins a tie with left", kScreen, {0, 700}, true, bottom_tie},
      {"over the right edge", kScreen, {1100, 400}, true, docked(IslandDockEdge::Right, 50)},
      {"snapping off", kScreen, {100, 10}, false, no_snap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(layout_from_position(c.monitor, c.at, c.snap), c.expected);
  }
}

class IslandWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = testing::fresh_app_state();
    shell_ = std::make_shared<testing::FakeShell>();
    shell_->set_monitors({kScreen});
  }
  // Declared first, so the folders exist before SetUp makes the state and go after it.
  testing::TempDirs dirs_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<testing::FakeShell> shell_;
};

TEST_F(IslandWindow, ShowSizesPlacesAndCounts) {
  show_island(*shell_, *state_);
  auto w = shell_->window(shell::kIsland);
  EXPECT_TRUE(w.visible);
  EXPECT_EQ(w.width, 428);
  EXPECT_EQ(w.height, 200);
  EXPECT_EQ(w.x, 506);
  EXPECT_EQ(w.y, 6);
  // A show raises the generation, which is how a hide already waiting learns that it is out of
  // date.
  EXPECT_EQ(state_->island_hide_generation->load(), 1u);
}

TEST_F(IslandWindow, NoMonitorCentres) {
  shell_->set_monitors({});
  // With no monitor to place it on, applying the layout still succeeds and the island can still be
  // shown.
  EXPECT_TRUE(apply_island_layout_to_window(*shell_, IslandLayout{}).has_value());
  show_island(*shell_, *state_);
  EXPECT_TRUE(shell_->window(shell::kIsland).visible);
}

TEST_F(IslandWindow, DelayedHideLosesToALaterShow) {
  // The clock outlives the detached waits: each has ended once its effect is seen.
  static testing::FakeClock clock;
  show_island(*shell_, *state_);
  testing::LogCapture logs;
  hide_island_delayed(shell_, *state_, 2000ms, clock);
  clock.advance(1000ms);
  // Halfway through the 2000 ms wait, so the hide comes due after a newer show and must give up.
  show_island(*shell_, *state_);
  clock.advance(1000ms);
  for (int i = 0; i < 10000 && !logs.contains("hide_island_delayed cancelled"); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(logs.contains("DEBUG marlune_lib] hide_island_delayed cancelled (generation changed)"));
  EXPECT_TRUE(shell_->window(shell::kIsland).visible);

  hide_island_delayed(shell_, *state_, 1500ms, clock);
  hide_island_delayed(shell_, *state_, 1500ms, clock);
  clock.advance(1500ms);
  for (int i = 0; i < 10000 && shell_->window(shell::kIsland).visible; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(shell_->window(shell::kIsland).visible);
  // The island is hidden as soon as one wait acts; the other must leave the clock too before the
  // test ends.
  for (int i = 0; i < 10000 && clock.waiters() > 0; ++i) std::this_thread::sleep_for(1ms);
}

// A hide still pending when the state goes away: its wait ends with the state (no thread is
// left waiting on the clock) and it never hides the island afterwards.
TEST_F(IslandWindow, APendingHideEndsWithTheState) {
  testing::FakeClock clock;
  show_island(*shell_, *state_);
  hide_island_delayed(shell_, *state_, 2000ms, clock);
  hide_island_delayed(shell_, *state_, 500ms, clock);
  // Both waits must have begun, or the reset below would not meet them.
  for (int i = 0; i < 10000 && clock.waiters() < 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(clock.waiters(), 2);
  state_.reset();
  // Read without polling: the waits must be over when the reset returns.
  EXPECT_EQ(clock.waiters(), 0);
  // Past both delays, so a surviving hide would have acted.
  clock.advance(3000ms);
  EXPECT_TRUE(shell_->window(shell::kIsland).visible);
}

TEST_F(IslandWindow, CaptureStoresAndAppliesTheLayout) {
  shell_->set_window_monitor(shell::kIsland, kScreen);
  // The nearest edge is the bottom, 900 - 200 - 500 = 200 pixels away and beyond the 56 that snap,
  // so the layout is freeform.
  shell_->set_outer_position(shell::kIsland, {300, 500});
  auto r = capture_island_layout_from_window(*shell_, *state_);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->mode, IslandLayoutMode::Freeform);
  EXPECT_EQ(state_->settings.get().island_layout, *r);
  EXPECT_EQ(shell_->window(shell::kIsland).x, 300);
  // Loaded afresh, to show that the capture reached the file and not just the state in memory.
  auto file = settings::Settings::load();
  EXPECT_EQ(file->island_layout, *r);

  shell_->set_window_monitor(shell::kIsland, std::nullopt);
  shell_->set_monitors({});
  EXPECT_EQ(capture_island_layout_from_window(*shell_, *state_).error(), "No monitor found for island window");
  shell_->remove_window(shell::kIsland);
  // There is still no monitor either, so this error shows that the window is looked up first.
  EXPECT_EQ(capture_island_layout_from_window(*shell_, *state_).error(), "Island window not found");
}

}  // namespace
}  // namespace marlune
