#pragma once

// What the program compiles into itself about its windows and identity. Nothing here changes
// at run time.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marlune::shell {

inline constexpr std::string_view kProductName = "Marlune";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kIdentifier = "com.marlune.app";
inline constexpr std::string_view kDescription = "AI Voice Input Tool - Transform speech to polished text";
// The deep-link scheme the desktop hands to the program ("marlune://...").
inline constexpr std::string_view kDeepLinkScheme = "marlune";
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";
// Pages are served under their own scheme, never the deep-link one.
inline constexpr std::string_view kPageScheme = "marlune-app";
inline constexpr std::string_view kPageOrigin = "marlune-app://localhost";
// Development only: `npm run dev` in frontend/ serves both pages here.
inline constexpr std::string_view kDevServerOrigin = "http://127.0.0.1:1420";

struct LogicalSize {
  double width = 0;
  double height = 0;
};

struct WindowConfig {
  std::string label;
  // An embedded asset path ("/index.html"), or an absolute URL (tests only).
  std::string page;
  std::string title;
  LogicalSize size;
  std::optional<LogicalSize> min_size;
  bool resizable = true;  // by the user
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focused = true;
  // False: an overlay that no window manager manages and that never takes the keyboard focus,
  // even when clicked; it follows the pointer itself when dragged.
  bool focusable = true;
  bool center = true;
  // Events for the window wait until its page says it listens (the "event" operation
  // "listening"), so a page still loading misses none of them.
  bool events_wait_for_page = false;
};

// The island first, then the dashboard.
std::vector<WindowConfig> app_windows();

// Whether the pages come from the development server: the build option, or MARLUNE_DEV_SERVER
// set to anything but "" or "0". Any thread.
bool dev_server_requested();

// The one origin whose pages load in the windows and may use the bridge: the development
// server's when given, else the embedded pages'.
std::string_view page_origin(const std::optional<std::string>& dev_server);

// The page URL a window loads: the page origin plus its asset path, or its absolute URL.
std::string page_url(const WindowConfig& window, const std::optional<std::string>& dev_server = std::nullopt);

}  // namespace marlune::shell
