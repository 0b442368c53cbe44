#pragma once

// The active window through EWMH on its own Xlib connection.

#include <memory>
#include <optional>
#include <string>

#include "platform/window_tracker.h"

namespace marlune::platform::linux {

class EwmhWindowTracker final : public WindowTracker {
 public:
  // Any thread; connects on first use (and again after a failed connect) to `display_name`,
  // or to $DISPLAY when empty.
  static std::shared_ptr<EwmhWindowTracker> create(std::optional<std::string> display_name = std::nullopt);
  ~EwmhWindowTracker() override;
  EwmhWindowTracker(const EwmhWindowTracker&) = delete;
  EwmhWindowTracker& operator=(const EwmhWindowTracker&) = delete;

  Result<ActiveWindow, std::string> active_window() override;
  // A `_NET_ACTIVE_WINDOW` request (source: pager) when a window manager offers it, else the
  // window is raised and given the input focus directly.
  Result<void, std::string> activate(WindowHandle window) override;

 private:
  struct Impl;
  explicit EwmhWindowTracker(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace marlune::platform::linux
