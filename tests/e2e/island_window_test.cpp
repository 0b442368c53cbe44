// The real program's island under Xvfb with a compositor and a window manager: shown by the
// trigger key over a tone microphone and fitted to its page's height. Leaves a screenshot of
// the window, with its transparency, in the build folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/pulse_server.h"
#include "support/process.h"
#include "e2e/screens.h"
#include "support/temp_dirs.h"
#include "support/webdriver.h"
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
  // Once the program is ready, another application's window takes the focus; null (with a
  // failure) when either does not happen.
  std::unique_ptr<BackgroundProcess> focus_target_when_ready() {
    if (!eventually([&] { return log().find("Session active, no setup needed") != std::string::npos; }, 60s)) {
      ADD_FAILURE() << "the program did not get ready\n" << log();
      return nullptr;
    }
    auto target = std::make_unique<BackgroundProcess>(std::vector<std::string>{"xmessage", "-geometry", "+40+600", "target"},
                                                      (dirs_.root() / "xmessage.txt").string());
    if (!eventually(
            [] { return run_process({"xdotool", "getactivewindow", "getwindowname"}, 5s).out.starts_with("xmessage"); }, 20s)) {
      ADD_FAILURE() << "the target window did not take the focus";
      return nullptr;
    }
    return target;
  }
  // Presses Right Alt until the island shows (the key listener starts after the permission
  // check) and holds it; the island, or nothing after a minute.
  std::optional<testing::MappedWindow> hold_trigger_until_island() {
    std::optional<testing::MappedWindow> island;
    (void)eventually(
        [&] {
          (void)run_process({"xdotool", "keydown", "108"}, 5s);
          if (eventually([&] { return (island = island_window(xvfb_.display())).has_value(); }, 3s)) return true;
          (void)run_process({"xdotool", "keyup", "108"}, 5s);
          return false;
        },
        60s);
    return island;
  }

  testing::TempDirs dirs_;
  testing::Xvfb xvfb_{"1440x900x24"};
  std::unique_ptr<testing::PulseServer> pulse_;
  std::unique_ptr<BackgroundProcess> wm_, compositor_;
};

TEST_F(IslandWindow, TheTriggerKeyShowsTheIslandFittedToItsPage) {
  BackgroundProcess program({MARLUNE_BINARY}, (dirs_.root() / "output.txt").string());
  ASSERT_TRUE(program.started());
  // Dictation goes to another application, which holds the focus.
  auto target = focus_target_when_ready();
  ASSERT_TRUE(target);

  // Its very first show, while its page may still be loading.
  std::optional<testing::MappedWindow> island = hold_trigger_until_island();
  ASSERT_TRUE(island) << log();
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

// Every state of the island in its real window, in one scheme and language per case (so that
// CTest runs the looks side by side), saved under build/screens/ for a person to look at. A held
// trigger key keeps the window shown; the states follow from events that the dashboard's page
// sends to every page.
class IslandWindowScreens : public IslandWindow, public ::testing::WithParamInterface<testing::Look> {
 protected:
  void TearDown() override {
    IslandWindow::TearDown();
    testing::forget_look();
  }
};

TEST_P(IslandWindowScreens, EveryState) {
  using nlohmann::json;
  const auto screens = testing::screens_dir(MARLUNE_BUILD_DIR);
  const json command = json::array({json::array({"command-mode-started", {{"has_target_text", true}, {"target_source", "selected_text"}, {"target_text_preview", "The quick brown fox"}}}),
                                    json::array({"recording-started", nullptr})});
  const auto with = [](json steps, std::initializer_list<json> more) {
    for (const auto& m : more) steps.push_back(m);
    return steps;
  };
  const json result = {{"result_text", "Le renard brun rapide saute par-dessus le chien paresseux, puis il se repose à l'ombre du vieux chêne."},
                       {"raw_command", "translate"}, {"intent", "command"}, {"target_type", "selected_text"}};
  const std::vector<std::pair<std::string, json>> states = {
      {"recording", json::array({json::array({"recording-started", nullptr}),
                                 json::array({"context-detected", {{"window_info", {{"process_name", "Mail"}, {"window_title", nullptr}}}, {"category", "Email"}}}),
                                 json::array({"transcription-streaming", "Hello there, this is a test"})})},
      {"command-recording", command},
      {"processing", json::array({json::array({"recording-started", nullptr}), json::array({"long-record-started", nullptr}), json::array({"processing-started", nullptr})})},
      {"transcribing", json::array({json::array({"recording-started", nullptr}), json::array({"processing-started", nullptr}), json::array({"transcription-done", "hello there this is a test"})})},
      {"polishing", json::array({json::array({"recording-started", nullptr}), json::array({"processing-started", nullptr}), json::array({"polish-streaming", "Hello there, "})})},
      {"command-executing", with(command, {json::array({"processing-started", nullptr}), json::array({"command-executing", nullptr})})},
      {"command-preview", with(command, {json::array({"command-result", result})})},
      {"done", json::array({json::array({"recording-started", nullptr}), json::array({"polish-done", "Hello there, this is a test."}), json::array({"injection-done", {{"success", true}, {"message", nullptr}}})})},
      {"injection-failed", json::array({json::array({"recording-started", nullptr}), json::array({"polish-done", "Hello there, this is a test."}), json::array({"injection-done", {{"success", false}, {"message", "x"}}})})},
      {"error", json::array({json::array({"recording-error", "Speech service unreachable: connection refused by 127.0.0.1"})})},
      {"no-speech", json::array({json::array({"recording-started", nullptr}), json::array({"no-speech-detected", nullptr})})},
      {"busy", json::array({json::array({"still-processing", nullptr})})},
      {"blocked", json::array({json::array({"recording-blocked", "当前不在输入场景"})})},
      {"idle", json::array()},
  };
  const testing::Look& look = GetParam();
  const std::string name = look.name();
  look.apply();
  testing::WebDriverSession driver(MARLUNE_BINARY, {"--automation"});
  ASSERT_TRUE(driver.ok()) << driver.created().dump();
  auto target = focus_target_when_ready();
  ASSERT_TRUE(target);
  std::optional<testing::MappedWindow> island = hold_trigger_until_island();
  ASSERT_TRUE(island) << log();
  std::optional<testing::WindowImage> last;
  for (const auto& [state, steps] : states) {
    json all = json::array({json::array({"recording-cancelled", nullptr})});
    for (const auto& st : steps) all.push_back(st);
    driver.script("const steps = " + all.dump() + ";"
                  "for (const [event, payload] of steps) window.__MARLUNE_INTERNALS__.call('event', 'emit', {event, payload});"
                  "return true;");
    // The window takes its new height and the page its new look within a few frames: the shot
    // is taken once two captures in a row agree and differ from the state before.
    // A live spectrum or a shimmer never holds still: such a state is taken once three captures
    // in a row at the same height have each moved.
    // The page tells nothing of its state to the outside: its events and the window's new
    // height are given a second to land.
    const auto emitted = std::chrono::steady_clock::now();
    std::optional<testing::WindowImage> shot;
    int moving = 0;
    (void)eventually(
        [&] {
          if (std::chrono::steady_clock::now() - emitted < 1000ms) return false;
          island = island_window(xvfb_.display());
          if (!island) return false;
          auto a = testing::capture_window(xvfb_.display(), *island);
          std::this_thread::sleep_for(300ms);
          const auto now = island_window(xvfb_.display());
          if (!now || now->height != island->height) {
            moving = 0;
            return false;
          }
          auto b = testing::capture_window(xvfb_.display(), *island);
          // Until the page has painted, the window is see-through; the capsule is at least half opaque.
          const bool painted = b && std::any_of(b->pixels.begin(), b->pixels.end(), [](std::uint32_t p) { return p >> 24 >= 0x80; });
          const bool is_new = painted && a && (!last || last->pixels != b->pixels);
          if (!is_new) {
            moving = 0;
            return false;
          }
          shot = b;
          if (a->pixels == b->pixels) return true;
          return ++moving >= 3;
        },
        10s);
    ASSERT_TRUE(shot) << state << "\n" << log();
    last = shot;
    const auto file = screens / ("island-" + state + "-" + name + ".png");
    EXPECT_TRUE(testing::save_png(*shot, file)) << file;
  }
  (void)run_process({"xdotool", "keyup", "108"}, 5s);
}

INSTANTIATE_TEST_SUITE_P(EachLook, IslandWindowScreens, ::testing::ValuesIn(testing::every_look()), testing::look_name);

}  // namespace
}  // namespace marlune
