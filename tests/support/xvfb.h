#pragma once

// A private X server for the tests that need a display: Xvfb picks its own display number
// (-displayfd) and DISPLAY points at it while the environment lives.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace marlune::testing {

class Xvfb {
 public:
  // Starts Xvfb with one screen of `screen` ("WxHxDepth") and waits at most 10 s for it to
  // report its display; empty display() on failure.
  explicit Xvfb(const std::string& screen = "1920x1080x24");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& display() const { return display_; }
  // Ends the server (as a crash of the display would) and waits for it.
  void stop();

 private:
  pid_t pid_ = -1;
  std::string display_;
};

struct WindowState {
  bool mapped = false;
  int width = 0;
  int height = 0;
};
// Reads a window's map state and size over a connection of its own.
WindowState x_window_state(unsigned long xid);
// The WM_NORMAL_HINTS sizes as "min WxH max WxH" ("-" for an absent bound); "fixed WxH" when
// both are present and equal.
std::string size_hints(unsigned long xid);
// A CARDINAL property of a window (first value), or nothing when it is not set.
std::optional<long> x_cardinal_property(unsigned long xid, const std::string& name);
// Sends WM_DELETE_WINDOW, as a window manager does for a click on the close button.
void send_delete_window(unsigned long xid);

}  // namespace marlune::testing
