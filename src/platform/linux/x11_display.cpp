/*
 * Explains in words why no X display can be used, or returns nothing after a trial connection has
 * opened and been closed again.
 */
#include "platform/display.h"

#include <X11/Xlib.h>

#include <cstdlib>

#include <fmt/format.h>

namespace marlune::platform {

std::optional<std::string> display_problem() {
  const char* name = std::getenv("DISPLAY");
  constexpr std::string_view kHint = "MarLune needs an X11 display; a Wayland session needs XWayland.";
  if (name == nullptr || *name == '\0') return fmt::format("No X display: DISPLAY is not set. {}", kHint);
  Display* d = XOpenDisplay(name);
  // The debug format quotes and escapes the value, so stray blanks or control characters in
  // DISPLAY show.
  if (d == nullptr) return fmt::format("Cannot open the X display DISPLAY={:?}. {}", std::string_view(name), kHint);
  XCloseDisplay(d);
  return std::nullopt;
}

}  // namespace marlune::platform
