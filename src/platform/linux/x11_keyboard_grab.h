#pragma once

// The keyboard-grab check without a grab of our own: a private Xlib connection watches the focus
// events the server sends to the active window. Another client's grab shows there as a FocusOut
// of mode NotifyGrab and ends with a FocusIn of mode NotifyUngrab; a menu that takes the focus
// instead (fluxbox) shows as a FocusOut while the active window stays the same. The raw key
// events on the same connection place each grab before or after the keys that led to it.

#include <memory>
#include <optional>
#include <string>

#include "platform/keyboard_grab.h"

namespace marlune::platform::linux {

class X11KeyboardGrab final : public KeyboardGrab {
 public:
  // Connects to `display_name` (or $DISPLAY when empty) and starts watching at once, on a thread
  // of its own, so a grab taken long before the first check is known too; a failed connection is
  // tried again at the next check.
  static std::shared_ptr<X11KeyboardGrab> create(std::optional<std::string> display_name = std::nullopt);
  // Stops the watch and joins its thread.
  ~X11KeyboardGrab() override;
  X11KeyboardGrab(const X11KeyboardGrab&) = delete;
  X11KeyboardGrab& operator=(const X11KeyboardGrab&) = delete;

  Result<State, std::string> state() override;

 private:
  struct Impl;
  explicit X11KeyboardGrab(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace marlune::platform::linux
