#include "platform/linux/xi2_key_listener.h"
#include "platform/own_input.h"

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

  platform::KeyEvent e;
  bool heard = false;
  for (int i = 0; i < 100 && !heard; ++i) {
    platform::mark_own_synthesized_input();
    key(XK_Escape, true);
    key(XK_Escape, false);
    heard = heard_rx.recv_for(50ms, e) == RecvStatus::Item;
  }
  ASSERT_TRUE(heard);
  EXPECT_NE(dropped_rx.recv_for(200ms, e), RecvStatus::Item);

  // Past the grace, XTest input is someone else's (a remote desktop, an on-screen keyboard).
  std::this_thread::sleep_for(platform::kOwnInputGrace + 100ms);
  while (dropped_rx.try_recv(e) == RecvStatus::Item) {
  }
  key(XK_Escape, true);
  key(XK_Escape, false);
  EXPECT_EQ(dropped_rx.recv_for(5s, e), RecvStatus::Item);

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

  // Real time on a loaded machine may stall a thread now and then: the best of three holds counts.
  long best_error_ms = -1;
  for (int attempt = 0; attempt < 3 && (best_error_ms < 0 || best_error_ms > 20); ++attempt) {
    std::this_thread::sleep_for(350ms);  // past the press debounce
    logs.clear();
    key(XK_Alt_R, true);
    const auto pressed = std::chrono::steady_clock::now();
    ASSERT_EQ(hotkeys.take_for(5s), hotkey::HotkeyEvent::StartRecording);
    std::this_thread::sleep_for(200ms);
    const auto released = std::chrono::steady_clock::now();
    key(XK_Alt_R, false);
    ASSERT_EQ(hotkeys.take_for(5s), hotkey::HotkeyEvent::StopRecording);

    const long real_ms = std::chrono::duration_cast<std::chrono::milliseconds>(released - pressed).count();
    long logged_ms = -1;
    const std::string marker = "Right Option (⌥) released after ";
    for (const auto& line : logs.lines()) {
      if (auto at = line.find(marker); at != std::string::npos && line.find("stopping press-to-talk") != std::string::npos) {
        logged_ms = std::strtol(line.c_str() + at + marker.size(), nullptr, 10);
      }
    }
    ASSERT_GE(logged_ms, 0) << "no release line";
    const long error_ms = std::labs(logged_ms - real_ms);
    if (best_error_ms < 0 || error_ms < best_error_ms) best_error_ms = error_ms;
  }
  EXPECT_LE(best_error_ms, 20);
}

}  // namespace
}  // namespace marlune
