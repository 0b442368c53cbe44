#pragma once

// A private Xlib connection whose protocol errors are caught per connection, so neither the
// process-wide Xlib error handler (GDK's) nor another thread's connection ever sees them.
// Include only from .cpp files: it pulls in Xlib.

#include <X11/Xlib.h>

#include <memory>
#include <optional>
#include <string>

namespace marlune::platform::linux {

struct CloseDisplay {
  void operator()(Display* d) const noexcept { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, CloseDisplay>;

class XConnection {
 public:
  // Opens `name` (or $DISPLAY); the error text names the display.
  static std::unique_ptr<XConnection> open(const std::optional<std::string>& name, std::string& error);
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  Display* get() const { return display_.get(); }
  // Forgets earlier errors.
  void clear_error();
  // Waits for the server to handle every request so far; the first error since clear_error(),
  // as "BadWindow (X_GetProperty)", or nothing.
  std::optional<std::string> sync_error();

 private:
  XConnection() = default;
  DisplayPtr display_;
};

}  // namespace marlune::platform::linux
