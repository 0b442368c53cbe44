#pragma once

// The dashboard's show/hide commands and the menu-bar icon that brings it back or quits.
// Core code over the Shell interface: no GTK here.

#include "shell/shell.h"

namespace marlune::shell {

inline constexpr std::string_view kMenuBarTooltip = "MarLune - AI 语音输入";
inline constexpr std::string_view kMenuShowId = "show";
inline constexpr std::string_view kMenuQuitId = "quit";

// Any thread. Shows the dashboard, then gives it the keyboard focus; errors are ignored and a
// missing window does nothing.
void show_and_focus_dashboard(Shell& shell);

// Commands; any thread; both reply null.
CommandReply show_dashboard(Shell& shell);
CommandReply hide_dashboard(Shell& shell);

// The menu-bar icon: "打开控制台" shows and focuses the dashboard, "退出" ends with status 0.
MenuBarIcon dashboard_menu_bar_icon(Shell& shell);

// Main thread (the setup step): builds that icon; an error means the menu-bar icon is missing.
Result<void, std::string> install_menu_bar_icon(Shell& shell);

}  // namespace marlune::shell
