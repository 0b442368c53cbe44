#pragma once

// The window that holds the keyboard focus, and bringing a window back to the front.

#include <cstdint>
#include <string>

#include "common/result.h"

namespace marlune::platform {

// An opaque handle of a top-level window; 0 stands for no window.
using WindowHandle = std::uint64_t;

struct ActiveWindow {
  WindowHandle handle = 0;
  // The application's name as the desktop knows it (on X11 the WM_CLASS class, else the
  // process name); empty when unknown.
  std::string app_name;
  // The window title; empty when it has none.
  std::string title;
  // The program of the window's process (on X11 from _NET_WM_PID); empty when unknown.
  std::string executable;
  bool operator==(const ActiveWindow&) const = default;
};

class WindowTracker {
 public:
  virtual ~WindowTracker() = default;
  // Any thread; a few round trips to the display server. handle 0 when no window is active.
  // Fails when the display cannot be reached or names no active window at all.
  virtual Result<ActiveWindow, std::string> active_window() = 0;
  // Any thread; asks for `window` to become the active window and returns without waiting
  // for it to happen; the active window already is left alone, since activating it again moves
  // its focus out and back. Fails when the window is gone or the display cannot be reached.
  virtual Result<void, std::string> activate(WindowHandle window) = 0;
};

}  // namespace marlune::platform
