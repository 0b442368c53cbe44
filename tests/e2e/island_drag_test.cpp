// Moving the island with the mouse: the page turns a press into the window manager's move, and
// where the island is dropped becomes the saved layout.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/e2e_desktop.h"
#include "e2e/island_watch.h"
#include "support/process.h"
#include "support/temp_dirs.h"

namespace marlune {
namespace {

using namespace std::chrono_literals;
using testing::E2eDesktop;
using testing::eventually;
using testing::run_process;

nlohmann::json saved_layout(const E2eDesktop& d) {
  auto j = nlohmann::json::parse(testing::read_file(std::filesystem::path(d.app_config_dir()) / "settings.json"), nullptr,
                                 false);
  return j.is_object() ? j.value("island_layout", nlohmann::json()) : nlohmann::json();
}

void pointer(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  (void)run_process(argv, 5s);
}

TEST(IslandDragEndToEnd, DroppedOverTheBottomEdgeItDocksThereAndTheLayoutIsSaved) {
  std::string error;
  auto d = E2eDesktop::start({MARLUNE_BINARY, PASTE_TARGET}, {}, error);
  ASSERT_TRUE(d) << error;
  EXPECT_EQ(saved_layout(*d).value("mode", ""), "top-center");

  // A command recording keeps the island on screen with the trigger up: a press with Right Alt
  // down would be the window manager's own Alt-drag, which the page never sees.
  ASSERT_TRUE(d->double_tap_command()) << d->log();
  std::optional<testing::MappedWindow> island;
  // Once its page has fitted it to the live card.
  ASSERT_TRUE(eventually(
      [&] { return (island = testing::find_mapped_window(d->display(), testing::kIslandWidth)) && island->height < 200; },
      20s))
      << d->log();
  const int screen_w = 1024, screen_h = 768;
  ASSERT_EQ(island->x, (screen_w - testing::kIslandWidth) / 2);
  ASSERT_EQ(island->y, 6);

  // Press on the card, pass the 4-pixel threshold, hesitate, and carry it right and past the
  // bottom edge in steps, as a hand would. The page hands the move to the window manager at the
  // threshold or a step later; past the edge, the island is over it wherever that was.
  const int x0 = island->x + 40, y0 = island->y + 30;
  pointer({"mousemove", std::to_string(x0), std::to_string(y0)});
  pointer({"mousedown", "1"});
  pointer({"mousemove", std::to_string(x0 + 3), std::to_string(y0 + 6)});
  std::this_thread::sleep_for(400ms);
  constexpr int kSteps = 40, kRight = 150, kDown = 700;
  for (int i = 1; i <= kSteps; ++i) {
    pointer({"mousemove", std::to_string(x0 + kRight * i / kSteps), std::to_string(y0 + kDown * i / kSteps)});
    std::this_thread::sleep_for(20ms);
  }
  pointer({"mouseup", "1"});

  // Over the edge it docks to it: at the bottom margin, offset from the centre by as far as it
  // was carried to the right.
  nlohmann::json layout;
  ASSERT_TRUE(eventually([&] { return (layout = saved_layout(*d)).value("mode", "") == "docked"; }, 20s))
      << layout.dump() << "\n" << d->log();
  EXPECT_EQ(layout["dock_edge"], "bottom");
  EXPECT_TRUE(layout["freeform_position"].is_null());
  EXPECT_EQ(layout["snap_enabled"], true);
  const double offset = layout.value("dock_offset", 0.0);
  EXPECT_GT(offset, 0.0);
  EXPECT_LE(offset, kRight);
  // The window is put where the layout says.
  const int docked_x = island->x + static_cast<int>(offset), docked_y = screen_h - 200 - 24;
  EXPECT_TRUE(eventually(
      [&] {
        island = testing::find_mapped_window(d->display(), testing::kIslandWidth);
        return island && island->x == docked_x && island->y == docked_y;
      },
      10s))
      << "island at " << (island ? std::to_string(island->x) + "," + std::to_string(island->y) : "nowhere") << ", expected "
      << docked_x << "," << docked_y;
}

}  // namespace
}  // namespace marlune
