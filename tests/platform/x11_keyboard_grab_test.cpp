#include "platform/linux/x11_keyboard_grab.h"

#include <gtest/gtest.h>

#include "support/xvfb.h"

// Last: Xlib defines macros such as None and Bool.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace marlune {
namespace {

// The test plays the window manager: it maps windows, moves the focus and names the active one.
struct X11KeyboardGrabTest : ::testing::Test {
  void SetUp() override {
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
    wm = XOpenDisplay(xvfb.display().c_str());
    other = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(wm, nullptr);
    ASSERT_NE(other, nullptr);
    front = window();
    activate(front);
  }
  void TearDown() override {
    if (other) XCloseDisplay(other);
    if (wm) XCloseDisplay(wm);
  }

  Window window() {
    Window w = XCreateSimpleWindow(wm, DefaultRootWindow(wm), 0, 0, 100, 100, 0, 0, 0);
    XMapWindow(wm, w);
    XSync(wm, False);
    return w;
  }
  void focus(Window w) {
    XSetInputFocus(wm, w, RevertToParent, CurrentTime);
    XSync(wm, False);
  }
  void activate(Window w) {
    focus(w);
    const Atom active = XInternAtom(wm, "_NET_ACTIVE_WINDOW", False);
    const unsigned long v = w;
    XChangeProperty(wm, DefaultRootWindow(wm), active, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&v), 1);
    XSync(wm, False);
  }
  bool grab(Display* d) {
    const bool ok =
        XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
    XSync(d, False);
    return ok;
  }
  void ungrab(Display* d) {
    XUngrabKeyboard(d, CurrentTime);
    XSync(d, False);
  }
  void press(bool down) {
    XTestFakeKeyEvent(wm, XKeysymToKeycode(wm, XK_a), down ? True : False, CurrentTime);
    XSync(wm, False);
  }
  platform::KeyboardGrab::State state(platform::KeyboardGrab& g) {
    auto s = g.state();
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
    return s.value_or(platform::KeyboardGrab::State{});
  }

  testing::Xvfb xvfb{"640x480x24"};
  Display* wm = nullptr;
  Display* other = nullptr;
  Window front = 0;
};

// Another client's grab is reported while it lasts, and each new one counts as a later grab.
TEST_F(X11KeyboardGrabTest, ReportsAnotherClientsGrabWhileItLasts) {
  auto check = platform::linux::X11KeyboardGrab::create(xvfb.display());
  const auto free = state(*check);
  EXPECT_FALSE(free.held);

  ASSERT_TRUE(grab(other));
  const auto held = state(*check);
  EXPECT_TRUE(held.held);
  EXPECT_GT(held.began, free.began);
  EXPECT_EQ(state(*check).began, held.began) << "the same grab counted twice";

  ungrab(other);
  EXPECT_FALSE(state(*check).held);
  ASSERT_TRUE(grab(other));
  EXPECT_GT(state(*check).began, held.began);
  ungrab(other);
}

// A key binding's grab comes with its key: asked only after it, the check still tells that the
// grab began after the key went down; a key pressed while it lasts is placed after it.
TEST_F(X11KeyboardGrabTest, PlacesAGrabAfterTheKeyThatLedToIt) {
  auto check = platform::linux::X11KeyboardGrab::create(xvfb.display());
  const auto before = state(*check);
  press(true);
  ASSERT_TRUE(grab(other));
  const auto held = state(*check);
  EXPECT_TRUE(held.held);
  EXPECT_EQ(held.began_before_keys, before.began);
  EXPECT_GT(held.began, held.began_before_keys);
  press(false);
  press(true);
  press(false);
  EXPECT_EQ(state(*check).began_before_keys, held.began);
  ungrab(other);
}

// A viewer that took the keyboard before anyone asked is known at the first check, and so is one
// that took it while the window in front was only just active.
TEST_F(X11KeyboardGrabTest, KnowsAGrabTakenBeforeTheFirstCheck) {
  auto check = platform::linux::X11KeyboardGrab::create(xvfb.display());
  ASSERT_TRUE(grab(other));
  EXPECT_TRUE(state(*check).held);
  ungrab(other);

  activate(window());
  ASSERT_TRUE(grab(other));
  EXPECT_TRUE(state(*check).held);
  ungrab(other);
  EXPECT_FALSE(state(*check).held);
}

// The checks take nothing: the window in front sees no focus change, and anybody may grab.
TEST_F(X11KeyboardGrabTest, TheCheckNeverTouchesTheKeyboard) {
  auto check = platform::linux::X11KeyboardGrab::create(xvfb.display());
  XSelectInput(other, front, FocusChangeMask);
  XSync(other, False);
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(state(*check).held);
  XSync(other, False);
  int focus_out = 0;
  while (XPending(other) > 0) {
    XEvent e{};
    XNextEvent(other, &e);
    if (e.type == FocusOut) ++focus_out;
  }
  EXPECT_EQ(focus_out, 0);
  EXPECT_TRUE(grab(wm));
  ungrab(wm);
}

// A menu that takes the focus instead of grabbing (fluxbox's) holds the keys all the same; a window
// that becomes active has them.
TEST_F(X11KeyboardGrabTest, AFocusTakenFromTheActiveWindowCountsAsHeld) {
  auto check = platform::linux::X11KeyboardGrab::create(xvfb.display());
  const Window menu = window();
  const auto before = state(*check);
  focus(menu);
  const auto taken = state(*check);
  EXPECT_TRUE(taken.held);
  EXPECT_GT(taken.began, before.began);
  focus(front);
  EXPECT_FALSE(state(*check).held);

  // fluxbox names no active window while its menu has the focus.
  focus(menu);
  activate(None);
  focus(menu);
  EXPECT_TRUE(state(*check).held);
  activate(front);
  EXPECT_FALSE(state(*check).held);

  const Window next = window();
  activate(next);
  EXPECT_FALSE(state(*check).held);
}

TEST(X11KeyboardGrab, FailsWithoutADisplay) {
  auto check = platform::linux::X11KeyboardGrab::create(":999999");
  auto r = check->state();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("cannot open X display"), std::string::npos);
}

}  // namespace
}  // namespace marlune
