/*
 * Turns dashboard commands and menu-bar clicks into Shell calls: the show command and the icon's
 * show item share one helper, and window errors are dropped, so both commands reply null whatever
 * happened.
 */
#include "shell/dashboard_window.h"

namespace marlune::shell {

void show_and_focus_dashboard(Shell& shell) {
  if (!shell.has_window(kDashboard)) return;
  (void)shell.show_window(kDashboard);
  (void)shell.focus_window(kDashboard);
}

CommandReply show_dashboard(Shell& shell) {
  show_and_focus_dashboard(shell);
  return nlohmann::json(nullptr);
}

CommandReply hide_dashboard(Shell& shell) {
  if (shell.has_window(kDashboard)) (void)shell.hide_window(kDashboard);
  return nlohmann::json(nullptr);
}

MenuBarIcon dashboard_menu_bar_icon(Shell& shell) {
  MenuBarIcon icon;
  icon.tooltip = std::string(kMenuBarTooltip);
  icon.items = {{std::string(kMenuShowId), "打开控制台"}, {"", ""}, {std::string(kMenuQuitId), "退出"}};
  // Captures the shell by reference, so it must outlive the icon; the empty id matches neither
  // branch.
  icon.on_item = [&shell](const std::string& id) {
    if (id == kMenuShowId) show_and_focus_dashboard(shell);
    else if (id == kMenuQuitId) shell.quit(0);
  };
  return icon;
}

Result<void, std::string> install_menu_bar_icon(Shell& shell) { return shell.set_menu_bar_icon(dashboard_menu_bar_icon(shell)); }

}  // namespace marlune::shell
