#pragma once

// An X session of its own for a test program: Xvfb on a free display (-displayfd) with a window
// manager (openbox by default), and helper processes whose output lines the test waits for while the GLib main loop runs.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace marlune::testing {

// Runs one GLib main-context iteration without blocking, then yields a millisecond.
void pump_main_loop();

// Pumps the main loop until `done()` holds or `timeout` passes; returns done().
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// A child process with piped standard input and output; killed and reaped on destruction.
class Child {
 public:
  // `program` is looked up in PATH unless it holds a slash; `env` ("NAME=value") is added to the
  // child's environment only. Returns nothing when it cannot start.
  static std::unique_ptr<Child> spawn(const std::vector<std::string>& argv, bool capture_output = true,
                                      const std::vector<std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void send_line(const std::string& line);
  // Pumps the main loop until a line starting with `prefix` arrived (taking it and every line
  // before it) or `timeout` passed.
  std::optional<std::string> wait_line(const std::string& prefix,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Every line received so far, without taking them.
  std::vector<std::string> lines();
  pid_t pid() const { return pid_; }
  void kill_now();

 private:
  Child() = default;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::deque<std::string> lines_;
  std::vector<std::string> all_;
};

// The window `display` names active (_NET_ACTIVE_WINDOW); 0 for none.
unsigned long active_window(const std::string& display);

// Xvfb with a window manager on its default key bindings (most bind Alt+Space to the window
// menu); DISPLAY points at it while it lives.
class XSession {
 public:
  enum class Server { Hidden, Visible };
  // Each on the defaults Debian ships, in the home the test process has. Xfwm4 (through
  // xfconfd), metacity and mutter (through GSettings) get a session bus of their own; i3's
  // first-start wizard is answered "use the defaults" (/etc/i3/config).
  enum class WindowManager { Openbox, Xfwm4, Metacity, Mutter, I3, Fluxbox, Icewm };
  static std::string name(WindowManager wm);
  // Nothing when Xvfb or the window manager could not start within 20 s, or the manager maps no
  // window within a minute; `error` says why.
  // Visible: a window on the present display (Xephyr) when there is one, else Xvfb all the same.
  static std::unique_ptr<XSession> start(std::string& error, Server server = Server::Hidden,
                                         WindowManager wm = WindowManager::Openbox);
  ~XSession();
  const std::string& display() const { return display_; }
  // Mutter composites the screen itself; a second compositor only contends with it.
  bool composites() const { return wm_kind_ == WindowManager::Mutter; }

 private:
  XSession() = default;
  std::string display_;
  WindowManager wm_kind_ = WindowManager::Openbox;
  std::unique_ptr<Child> xvfb_;
  std::unique_ptr<Child> bus_;
  std::unique_ptr<Child> wm_;
};

}  // namespace marlune::testing
