/*
 * Drives the menu bar icon and the show and hide commands of the dashboard against a fake shell
 * that records window calls. The menu test clicks items by id and looks at the window state and
 * quit code; the command test checks that replies stay null whether the window call works, fails
 * or has no window to act on.
 */
#include "shell/dashboard_window.h"

#include <gtest/gtest.h>

#include "fakes/fake_shell.h"

namespace marlune::shell {
namespace {

TEST(DashboardWindow, MenuBarIconShowsTheDashboardOrQuits) {
  testing::FakeShell shell;
  ASSERT_TRUE(install_menu_bar_icon(shell).has_value());
  auto icon = shell.menu_bar_icon();
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->tooltip, "MarLune - AI 语音输入");
  ASSERT_EQ(icon->items.size(), 3u);
  EXPECT_EQ(icon->items[0].id, "show");
  EXPECT_EQ(icon->items[0].text, "打开控制台");
  EXPECT_TRUE(icon->items[1].id.empty()) << "separator";
  EXPECT_EQ(icon->items[2].id, "quit");
  EXPECT_EQ(icon->items[2].text, "退出");

  // Hidden first, so that the visible state below can only come from the click.
  ASSERT_TRUE(shell.hide_window(kDashboard).has_value());
  ASSERT_TRUE(shell.click_menu_item("show"));
  EXPECT_TRUE(shell.window(kDashboard).visible);
  EXPECT_TRUE(shell.window(kDashboard).focused);
  EXPECT_FALSE(shell.quit_code().has_value());
  ASSERT_TRUE(shell.click_menu_item("quit"));
  EXPECT_EQ(shell.quit_code(), 0);
}

TEST(DashboardWindow, CommandsReplyNullEvenWithoutTheWindow) {
  testing::FakeShell shell;
  EXPECT_EQ(*hide_dashboard(shell), nullptr);
  EXPECT_FALSE(shell.window(kDashboard).visible);
  EXPECT_EQ(*show_dashboard(shell), nullptr);
  EXPECT_EQ(shell.calls(), (std::vector<std::string>{"hide dashboard", "show dashboard", "focus dashboard"}));

  shell.fail_window_ops("boom");
  EXPECT_EQ(*show_dashboard(shell), nullptr) << "errors are ignored";
  shell.fail_window_ops(std::nullopt);
  shell.remove_window(kDashboard);
  EXPECT_EQ(*show_dashboard(shell), nullptr);
  EXPECT_EQ(*hide_dashboard(shell), nullptr);
  // Three calls came from the first hide and show. The failing show adds two, because focus is
  // still tried after show fails, and the last two commands add none: 3 + 2 = 5.
  EXPECT_EQ(shell.calls().size(), 5u) << "a missing window is not touched";
}

}  // namespace
}  // namespace marlune::shell
