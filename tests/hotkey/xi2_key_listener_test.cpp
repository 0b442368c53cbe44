#include "platform/linux/xi2_key_listener.h"
#include "platform/own_input.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/channel.h"
#include "hotkey/supervisor.h"
#include "support/xvfb.h"
#include "support/log_capture.h"

// Last: Xlib defines macros such as None and Bool.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace marlune {
namespace {

using namespace std::chrono_literals;

struct Xi2ListenerTest : ::testing::Test {
  testing::Xvfb xvfb{"640x480x24"};
  Display* dpy = nullptr;

  void SetUp() override {
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
    dpy = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(dpy, nullptr);
    int ev = 0, err = 0, major = 0, minor = 0;
    ASSERT_TRUE(XTestQueryExtension(dpy, &ev, &err, &major, &minor));
  }
  void TearDown() override {
    if (dpy != nullptr) XCloseDisplay(dpy);
  }

  void key(KeySym sym, bool down) {
    KeyCode code = XKeysymToKeycode(dpy, sym);
    if (sym == XK_Alt_R && code == 0) code = 108;
    XTestFakeKeyEvent(dpy, code, down ? True : False, CurrentTime);
    XFlush(dpy);
  }
  void move(int x) {
    XTestFakeMotionEvent(dpy, -1, x, 10, CurrentTime);
    XFlush(dpy);
  }
};

TEST_F(Xi2ListenerTest, ReportsSynthesizedKeysWithTheirSymbolsAndStops) {
  platform::Xi2KeyListener listener({xvfb.display(), true});
  auto [tx, rx] = make_channel<platform::KeyEvent>();
  auto done = std::async(std::launch::async, [&, tx = tx]() mutable {
    return listener.run([&](const platform::KeyEvent& e) { tx.send(e); });
  });

  // The listener is ready once it sees input.
  platform::KeyEvent e;
  bool ready = false;
  for (int i = 0; i < 100 && !ready; ++i) {
    move(10 + i % 2);
    ready = rx.recv_for(50ms, e) == RecvStatus::Item;
  }
  ASSERT_TRUE(ready);
  EXPECT_TRUE(e.synthetic);

  key(XK_Alt_R, true);
  key(XK_Alt_R, false);
  std::vector<platform::KeyEvent> keys;
  while (keys.size() < 2 && rx.recv_for(5s, e) == RecvStatus::Item) {
    if (e.kind == platform::KeyEvent::Kind::Key) keys.push_back(e);
  }
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].keysym, XK_Alt_R);
  EXPECT_TRUE(keys[0].pressed);
  EXPECT_TRUE(keys[0].synthetic);
  EXPECT_EQ(keys[1].keysym, XK_Alt_R);
  EXPECT_FALSE(keys[1].pressed);

  listener.stop();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());
}

TEST_F(Xi2ListenerTest, DropsOwnSynthesizedInputByDefault) {
  // Started first, the default listener is listening by the time the other one hears input.
  platform::Xi2KeyListener dropping({xvfb.display(), false});
  platform::Xi2KeyListener hearing({xvfb.display(), true});
  auto [dropped_tx, dropped_rx] = make_channel<platform::KeyEvent>();
  auto [heard_tx, heard_rx] = make_channel<platform::KeyEvent>();
  auto run = [](platform::Xi2KeyListener& l, Sender<platform::KeyEvent> tx) {
    return std::async(std::launch::async, [&l, tx]() mutable {
      return l.run([&](const platform::KeyEvent& e) { tx.send(e); });
    });
  };
  auto dropping_done = run(dropping, dropped_tx);
  std::this_thread::sleep_for(100ms);
  auto hearing_done = run(hearing, heard_tx);
  // A failed assertion must not leave the futures waiting on listeners that never stop.
  struct StopBoth {
    platform::Xi2KeyListener& a;
    platform::Xi2KeyListener& b;
    ~StopBoth() {
      a.stop();
      b.stop();
    }
  } stop_both{dropping, hearing};

  // Our marks are kept fresh until both listeners must have judged the keys: a listener slowed
  // down by a loaded machine still sees them as ours.
  std::atomic<bool> marking{true};
  const auto escape = static_cast<std::uint32_t>(XKeysymToKeycode(dpy, XK_Escape));
  platform::mark_own_synthesized_input(escape);  // before the first key, whenever the thread starts
  std::thread marker([&] {
    while (marking.load()) {
      platform::mark_own_synthesized_input(escape);
      std::this_thread::sleep_for(5ms);
    }
  });
  struct JoinMarker {
    std::atomic<bool>& marking;
    std::thread& marker;
    ~JoinMarker() {
      marking.store(false);
      if (marker.joinable()) marker.join();
    }
  } join_marker{marking, marker};

  platform::KeyEvent e;
  bool heard = false;
  for (int i = 0; i < 100 && !heard; ++i) {
    key(XK_Escape, true);
    key(XK_Escape, false);
    heard = heard_rx.recv_for(50ms, e) == RecvStatus::Item;
  }
  ASSERT_TRUE(heard);
  // Only the keys we synthesized are ours: another key meanwhile is someone else's.
  key(XK_F2, true);
  key(XK_F2, false);
  std::this_thread::sleep_for(1s);
  marking.store(false);
  marker.join();

  // Past the grace, XTest input is someone else's (a remote desktop, an on-screen keyboard).
  // The listener reads in order: everything before this key was judged before it arrives.
  std::this_thread::sleep_for(platform::kOwnInputGrace + 100ms);
  key(XK_F1, true);
  key(XK_F1, false);
  std::vector<std::uint32_t> delivered;
  while (delivered.empty() || delivered.back() != XK_F1) {
    ASSERT_EQ(dropped_rx.recv_for(5s, e), RecvStatus::Item) << "the key past the grace never came";
    if (e.kind == platform::KeyEvent::Kind::Key) delivered.push_back(e.keysym);
  }
  EXPECT_EQ(delivered, (std::vector<std::uint32_t>{XK_F2, XK_F2, XK_F1})) << "our own keys were delivered";

  dropping.stop();
  hearing.stop();
  ASSERT_EQ(dropping_done.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(hearing_done.wait_for(5s), std::future_status::ready);
}

TEST(Xi2Listener, ReturnsAnErrorWhenTheDisplayGoesAway) {
  testing::Xvfb xvfb{"640x480x24"};
  ASSERT_FALSE(xvfb.display().empty());
  // Our own connection breaks too; it is left open, and its break must not end the process.
  Display* dpy = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(dpy, nullptr);
  XSetIOErrorExitHandler(dpy, [](Display*, void*) {}, nullptr);

  platform::Xi2KeyListener listener({xvfb.display(), true});
  auto [tx, rx] = make_channel<platform::KeyEvent>();
  auto done = std::async(std::launch::async, [&, tx = tx]() mutable {
    return listener.run([&](const platform::KeyEvent& e) { tx.send(e); });
  });
  platform::KeyEvent e;
  bool ready = false;
  for (int i = 0; i < 100 && !ready; ++i) {
    XTestFakeMotionEvent(dpy, -1, 10 + i % 2, 10, CurrentTime);
    XFlush(dpy);
    ready = rx.recv_for(50ms, e) == RecvStatus::Item;
  }
  ASSERT_TRUE(ready);

  xvfb.stop();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  auto r = done.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "the display connection was lost");
}

TEST(Xi2Listener, FailsWithoutADisplay) {
  platform::Xi2KeyListener listener({":999999", false});
  auto r = listener.run([](const platform::KeyEvent&) {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("cannot open display"), std::string::npos);
}

TEST_F(Xi2ListenerTest, HoldingRightAltStartsAndStopsARecordingWithItsRealHold) {
  testing::LogCapture logs;
  settings::Settings s;
  s.command_mode_enabled = false;
  hotkey::HotkeyListener hotkeys;
  hotkeys.start({platform::Xi2KeyListener::factory({xvfb.display(), true}), hotkey::SharedHotkeyConfig::from_settings(s),
                 [] { return true; }, [] { return true; }, nullptr});

  bool ready = false;
  for (int i = 0; i < 100 && !ready; ++i) {
    key(XK_Escape, true);
    key(XK_Escape, false);
    ready = hotkeys.take_for(50ms) == hotkey::HotkeyEvent::EscapeCancel;
  }
  ASSERT_TRUE(ready);
  while (hotkeys.take_for(100ms)) {
  }

  // The logged hold is measured by the listener between its own readings of the two keys. On a
  // loaded machine either reading may come late, but never before the key was sent nor after
  // its event reached us: those instants bound it.
  using Clock = std::chrono::steady_clock;
  auto whole_ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::this_thread::sleep_for(350ms);  // past the press debounce
  logs.clear();
  const auto before_press = Clock::now();
  key(XK_Alt_R, true);
  ASSERT_EQ(hotkeys.take_for(5s), hotkey::HotkeyEvent::StartRecording);
  const auto got_start = Clock::now();
  std::this_thread::sleep_for(200ms);
  const auto before_release = Clock::now();
  key(XK_Alt_R, false);
  ASSERT_EQ(hotkeys.take_for(5s), hotkey::HotkeyEvent::StopRecording);
  const auto got_stop = Clock::now();

  long logged_ms = -1;
  const std::string marker = "Right Option (⌥) released after ";
  for (const auto& line : logs.lines()) {
    if (auto at = line.find(marker); at != std::string::npos && line.find("stopping press-to-talk") != std::string::npos) {
      logged_ms = std::strtol(line.c_str() + at + marker.size(), nullptr, 10);
    }
  }
  ASSERT_GE(logged_ms, 0) << "no release line";
  EXPECT_GE(logged_ms, whole_ms(before_release - got_start));
  EXPECT_LE(logged_ms, whole_ms(got_stop - before_press));
}

}  // namespace
}  // namespace marlune
