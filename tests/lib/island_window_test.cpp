// The real program's island under Xvfb with a compositor and a window manager: shown by the
// trigger key over a tone microphone and fitted to its page's height. Leaves a screenshot of
// the window, with its transparency, in the build folder.

#include <gtest/gtest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <regex>

#include "audio/pulse_server.h"
#include "support/process.h"
#include "support/temp_dirs.h"
#include "support/xvfb.h"

// Last: Xlib's macros clash with GoogleTest's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace marlune {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::eventually;
using testing::read_file;
using testing::run_process;

struct Geometry {
  unsigned long xid = 0;
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
};

// The island as xwininfo describes it: the program's window 428 wide, found by its name.
std::optional<Geometry> island_window() {
  const auto tree = run_process({"xwininfo", "-root", "-tree"}, 10s);
  static const std::regex line(R"re(\s+(0x[0-9a-f]+) "Marlune": \(.*\)\s+428x(\d+)\+)re");
  for (std::sregex_iterator it(tree.out.begin(), tree.out.end(), line), end; it != end; ++it) {
    const auto xid = std::stoul((*it)[1].str(), nullptr, 16);
    const auto info = run_process({"xwininfo", "-id", (*it)[1].str()}, 10s).out;
    std::smatch m;
    Geometry g{xid};
    auto field = [&](const char* name) {
      return std::regex_search(info, m, std::regex(std::string(name) + R"(:\s+(-?\d+))")) ? std::stoi(m[1]) : -1;
    };
    g.x = field("Absolute upper-left X");
    g.y = field("Absolute upper-left Y");
    g.width = field("Width");
    g.height = field("Height");
    g.viewable = info.find("Map State: IsViewable") != std::string::npos;
    if (g.viewable) return g;
  }
  return std::nullopt;
}

// The window's own pixels (with their alpha, as the compositor gets them) as a PNG.
struct Shot {
  bool saved = false;
  bool corner_transparent = false;
  bool has_opaque = false;
  int depth = 0;
  unsigned long corner = 0;
};
Shot save_window(const std::string& display, const Geometry& g, const std::filesystem::path& file) {
  Shot shot;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return shot;
  XImage* image = XGetImage(d, g.xid, 0, 0, g.width, g.height, AllPlanes, ZPixmap);
  if (image && image->bits_per_pixel == 32) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, g.width, g.height);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const bool argb = image->depth == 32;
    for (int y = 0; y < g.height; ++y) {
      for (int x = 0; x < g.width; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        const unsigned a = argb ? (p >> 24) & 0xff : 0xff;
        // Premultiplied in the window; straight in the file.
        auto channel = [&](int shift) { return a ? std::min(255u, static_cast<unsigned>((p >> shift) & 0xff) * 255 / a) : 0u; };
        guchar* out = pixels + y * stride + x * 4;
        out[0] = static_cast<guchar>(channel(16));
        out[1] = static_cast<guchar>(channel(8));
        out[2] = static_cast<guchar>(channel(0));
        out[3] = static_cast<guchar>(a);
        if (a == 0xff) shot.has_opaque = true;
      }
    }
    shot.depth = image->depth;
    shot.corner = XGetPixel(image, 0, 0);
    // Only the faint edge of the shadow reaches the corner.
    shot.corner_transparent = argb && ((shot.corner >> 24) & 0xff) < 16;
    shot.saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
  }
  if (image) XDestroyImage(image);
  XCloseDisplay(d);
  return shot;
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
  // check), and let the island hide again. The island page of a fresh start can miss the
  // events of its very first show, so the look is checked at the next one.
  std::optional<Geometry> island;
  ASSERT_TRUE(eventually(
      [&] {
        (void)run_process({"xdotool", "keydown", "108"}, 5s);
        const bool shown = eventually([&] { return (island = island_window()).has_value(); }, 3s);
        (void)run_process({"xdotool", "keyup", "108"}, 5s);
        return shown;
      },
      60s))
      << log();
  ASSERT_TRUE(eventually([&] { return !island_window().has_value(); }, 20s)) << "the island hides after the outcome";
  (void)run_process({"xdotool", "keydown", "108"}, 5s);
  ASSERT_NE(log().find("Hotkey: StartRecording"), std::string::npos);

  // The native side shows it 428 × 200; the page then asks for its own height: 8 pixels more
  // than the view it shows. A start that failed shows the error notice (52 high inside the
  // capsule's 1-pixel border), a running recording the live card (88 with its border).
  const bool failed = log().find("Failed to start recording from hotkey") != std::string::npos;
  const int expected = failed ? 62 : 96;
  std::string seen;
  ASSERT_TRUE(eventually(
      [&] {
        island = island_window();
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
  Shot shot;
  (void)eventually([&] { return (shot = save_window(xvfb_.display(), *island, file)).has_opaque; }, 10s);
  EXPECT_TRUE(shot.saved) << file;
  EXPECT_TRUE(shot.corner_transparent) << "the window is see-through beside the capsule; depth " << shot.depth
                                       << ", corner pixel " << std::hex << shot.corner;
  EXPECT_TRUE(shot.has_opaque);
  EXPECT_EQ(program.terminate(), 0);
}

}  // namespace
}  // namespace marlune
