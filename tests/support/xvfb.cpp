/*
 * Runs an Xvfb server for tests and inspects or closes windows on it. The constructor forks the
 * server, reads its display number from a pipe and sets DISPLAY; stop(), also called by the
 * destructor, ends and reaps it. The window functions each open a short connection to whatever
 * DISPLAY names, so they reach this server only after a successful start and while it runs.
 */
#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace marlune::testing {

Xvfb::Xvfb(const std::string& screen) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[1], 3);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    // Waiting in slices of 100 ms lets the loop check the deadline even when the server stays
    // silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    // The parent has closed its write end, so a server that exits early gives end of file here
    // instead of a 10 s wait.
    if (::read(fds[0], &c, 1) != 1) break;
    // The number is complete only at the newline: "99" and a newline give ":99", while a partial
    // number leaves the display empty.
    if (c == '\n') {
      display_ = ":" + number;
      break;
    }
    number += c;
  }
  ::close(fds[0]);
  if (!display_.empty()) ::setenv("DISPLAY", display_.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
}

Xvfb::~Xvfb() { stop(); }

void Xvfb::stop() {
  // Covers a failed fork and a second call, such as the destructor after an explicit stop();
  // kill() with -1 would signal every process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Allows about 2 s (200 times 10 ms) for a normal exit. If the loop reaped the server, the next
  // waitpid returns -1, not 0, so no SIGKILL goes to a pid that may be reused.
  for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (::waitpid(pid_, &status, WNOHANG) == 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

WindowState x_window_state(unsigned long xid) {
  Display* d = XOpenDisplay(nullptr);
  WindowState s;
  if (!d) return s;
  XWindowAttributes a{};
  if (XGetWindowAttributes(d, xid, &a)) s = {a.map_state == IsViewable, a.width, a.height};
  XCloseDisplay(d);
  return s;
}

// A close request as a window manager sends it.
void send_delete_window(unsigned long xid) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = xid;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  // Nothing here waits for that client to react.
  XSendEvent(d, xid, False, NoEventMask, &e);
  XFlush(d);
  XCloseDisplay(d);
}

std::string size_hints(unsigned long xid) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return "no display";
  XSizeHints hints{};
  long supplied = 0;
  std::string out = "none";
  // The flags say which bounds were set. A minimum of 400x300 alone gives "min 400x300 max -", the
  // same maximum as well gives "fixed 400x300", and a window without the property gives "none".
  if (XGetWMNormalHints(d, xid, &hints, &supplied)) {
    auto pair = [](bool has, int w, int h) { return has ? std::to_string(w) + "x" + std::to_string(h) : std::string("-"); };
    if ((hints.flags & PMinSize) && (hints.flags & PMaxSize) && hints.min_width == hints.max_width &&
        hints.min_height == hints.max_height) {
      XCloseDisplay(d);
      return "fixed " + pair(true, hints.min_width, hints.min_height);
    }
    out = "min " + pair(hints.flags & PMinSize, hints.min_width, hints.min_height) + " max " +
          pair(hints.flags & PMaxSize, hints.max_width, hints.max_height);
  }
  XCloseDisplay(d);
  return out;
}

std::optional<long> x_cardinal_property(unsigned long xid, const std::string& name) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return std::nullopt;
  std::optional<long> value;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, xid, XInternAtom(d, name.c_str(), False), 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr && count > 0 && format == 32) {
    // Xlib hands out format 32 items as C longs, even where a long has 64 bits, so the data is
    // read as long.
    value = *reinterpret_cast<long*>(data);
  }
  if (data) XFree(data);
  XCloseDisplay(d);
  return value;
}

}  // namespace marlune::testing
