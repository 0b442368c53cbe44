#include "platform/linux/x11_keyboard_grab.h"

#include <gtest/gtest.h>

#include "support/xvfb.h"

// Last: Xlib defines macros such as None and Bool.
#include <X11/Xlib.h>

namespace marlune {
namespace {

// Another client holding the keyboard, as a window menu or a screen locker does, is reported;
// once it lets go it is not; and the check itself never keeps the keyboard from anyone.
TEST(X11KeyboardGrab, ReportsAnotherClientsGrabAndKeepsNoneOfItsOwn) {
  testing::Xvfb xvfb{"640x480x24"};
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  Display* menu = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(menu, nullptr);
  auto check = platform::linux::X11KeyboardGrab::create(xvfb.display());

  EXPECT_EQ(check->held_by_another_client(), false);
  // Right after a check, anybody may take the keyboard.
  ASSERT_EQ(XGrabKeyboard(menu, DefaultRootWindow(menu), False, GrabModeAsync, GrabModeAsync, CurrentTime),
            GrabSuccess);
  XSync(menu, False);
  EXPECT_EQ(check->held_by_another_client(), true);
  EXPECT_EQ(check->held_by_another_client(), true);

  XUngrabKeyboard(menu, CurrentTime);
  XSync(menu, False);
  EXPECT_EQ(check->held_by_another_client(), false);
  XCloseDisplay(menu);
}

TEST(X11KeyboardGrab, FailsWithoutADisplay) {
  auto check = platform::linux::X11KeyboardGrab::create(":999999");
  auto r = check->held_by_another_client();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("cannot open X display"), std::string::npos);
}

}  // namespace
}  // namespace marlune
