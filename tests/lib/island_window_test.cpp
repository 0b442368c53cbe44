// The real program's island under Xvfb with a compositor and a window manager: shown by the
// trigger key over a tone microphone and fitted to its page's height. Leaves a screenshot of
// the window, with its transparency, in the build folder.

#include <gtest/gtest.h>

#include <algorithm>

#include "audio/pulse_server.h"
#include "support/process.h"
#include "support/temp_dirs.h"
#include "support/x_window_shot.h"
#include "support/xvfb.h"

namespace marlune {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::eventually;
using testing::read_file;
using testing::run_process;

// The island: the program's window 428 wide.
std::optional<testing::MappedWindow> island_window(const std::string& display) {
  return testing::find_mapped_window(display, 428);
}

class IslandWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb did not start";
    setenv("MARLUNE_ANALYTICS_KEY", "", 1);
    setenv("MARLUNE_SUPABASE_URL", "http://127.0.0.1:9", 1);
    std::string why;
    // A steady tone, so the spectrum has something to show.
    pulse_ = testing::PulseServer::start(
        {"load-module module-sine-source source_name=tone rate=48000 frequency=440", "set-default-source tone"}, why);
    ASSERT_TRUE(pulse_) << why;
    wm_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{"openbox"}, (dirs_.root() / "openbox.txt").string());
    compositor_ =
        std::make_unique<BackgroundProcess>(std::vector<std::string>{"xcompmgr"}, (dirs_.root() / "xcompmgr.txt").string());
    ASSERT_TRUE(wm_->started() && compositor_->started());
  }
  void TearDown() override {
    (void)run_process({"xdotool", "keyup", "108", "mouseup", "1"}, 5s);
    unsetenv("MARLUNE_ANALYTICS_KEY");
    unsetenv("MARLUNE_SUPABASE_URL");
  }
  std::string log() const { return read_file(dirs_.data() / "marlune" / "logs" / "marlune.log"); }

  testing::TempDirs dirs_;
  testing::Xvfb xvfb_{"1440x900x24"};
  std::unique_ptr<testing::PulseServer> pulse_;
  std::unique_ptr<BackgroundProcess> wm_, compositor_;
};

TEST_F(IslandWindow, TheTriggerKeyShowsTheIslandFittedToItsPage) {
  BackgroundProcess program({MARLUNE_BINARY}, (dirs_.root() / "output.txt").string());
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(eventually([&] { return log().find("Session active, no setup needed") != std::string::npos; }, 60s)) << log();
  // Dictation goes to another application, which holds the focus.
  BackgroundProcess target({"xmessage", "-geometry", "+40+600", "target"}, (dirs_.root() / "xmessage.txt").string());
  ASSERT_TRUE(eventually(
      [] { return run_process({"xdotool", "getactivewindow", "getwindowname"}, 5s).out.starts_with("xmessage"); }, 20s));

  // Press Right Alt until the island answers (the key listener starts after the permission
  // check) and hold it: its very first show, while its page may still be loading.
  std::optional<testing::MappedWindow> island;
  ASSERT_TRUE(eventually(
      [&] {
        (void)run_process({"xdotool", "keydown", "108"}, 5s);
        if (eventually([&] { return (island = island_window(xvfb_.display())).has_value(); }, 3s)) return true;
        (void)run_process({"xdotool", "keyup", "108"}, 5s);
        return false;
      },
      60s))
      << log();
  ASSERT_NE(log().find("Hotkey: StartRecording"), std::string::npos);

  // The native side shows it 428 × 200; the page then asks for its own height: 8 pixels more
  // than the view it shows. A start that failed shows the error notice (52 high inside the
  // capsule's 1-pixel border), a running recording the live card (88 with its border).
  const bool failed = log().find("Failed to start recording from hotkey") != std::string::npos;
  const int expected = failed ? 62 : 96;
  std::string seen;
  ASSERT_TRUE(eventually(
      [&] {
        island = island_window(xvfb_.display());
        seen += std::to_string(island ? island->height : -1) + " ";
        return island && island->height == expected;
      },
      20s))
      << "heights seen: " << seen << "\n" << log();
  EXPECT_EQ(island->width, 428);
  EXPECT_EQ(island->x, 506);
  EXPECT_EQ(island->y, 6);
  const auto file = std::filesystem::path(MARLUNE_BUILD_DIR) / (failed ? "island-window-error.png" : "island-window-recording.png");
  // The page draws its state a frame or two after the window took its height.
  std::optional<testing::WindowImage> shot;
  auto opaque = [](const testing::WindowImage& image) {
    return std::any_of(image.pixels.begin(), image.pixels.end(), [](std::uint32_t p) { return p >> 24 == 0xff; });
  };
  (void)eventually([&] { return (shot = testing::capture_window(xvfb_.display(), *island)) && opaque(*shot); }, 10s);
  ASSERT_TRUE(shot);
  EXPECT_TRUE(testing::save_png(*shot, file)) << file;
  // Only the faint edge of the shadow reaches the corner.
  EXPECT_TRUE(shot->depth == 32 && shot->at(0, 0) >> 24 < 16)
      << "the window is see-through beside the capsule; depth " << shot->depth << ", corner pixel " << std::hex
      << shot->at(0, 0);
  EXPECT_TRUE(opaque(*shot));
  EXPECT_EQ(program.terminate(), 0);
}

}  // namespace
}  // namespace marlune
