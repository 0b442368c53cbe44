#pragma once

// The keyboard-grab check by a grab attempt of our own on a private Xlib connection.

#include <memory>
#include <optional>
#include <string>

#include "platform/keyboard_grab.h"

namespace marlune::platform::linux {

class X11KeyboardGrab final : public KeyboardGrab {
 public:
  // Any thread; connects on first use (and again after a failure) to `display_name`, or to
  // $DISPLAY when empty.
  static std::shared_ptr<X11KeyboardGrab> create(std::optional<std::string> display_name = std::nullopt);
  ~X11KeyboardGrab() override;
  X11KeyboardGrab(const X11KeyboardGrab&) = delete;
  X11KeyboardGrab& operator=(const X11KeyboardGrab&) = delete;

  Result<bool, std::string> held_by_another_client() override;

 private:
  struct Impl;
  explicit X11KeyboardGrab(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace marlune::platform::linux
