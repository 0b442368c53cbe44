/*
 * Starts child processes and a private X display with a window manager for tests, and reads that
 * display's state through Xlib. Each child has a pipe to its standard input and one from its
 * output, and a reader thread cuts that output into lines which callers wait for while the GLib
 * main loop keeps turning. A session comes up in a fixed order: X server, DISPLAY in this
 * process's environment, a session bus where the window manager wants one, the window manager
 * itself, then checks that it really maps windows. A step that fails sets the error text and
 * returns null, and the half-built session ends whatever it had started.
 */
#include "injection/x_session.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <filesystem>

#include <glib.h>

namespace marlune::testing {

using namespace std::chrono_literals;

// Runs what is ready on the default GLib context without blocking, then sleeps 1 ms so that a loop
// around it does not spin.
void pump_main_loop() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  std::this_thread::sleep_for(1ms);
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // The condition gets one last look after the deadline, so something that came true during the
    // final pump still counts.
    if (std::chrono::steady_clock::now() > deadline) return done();
    pump_main_loop();
  }
  return true;
}

namespace {

// Resolves the program before the fork, as execve does no PATH search. A name with a slash is
// returned unchecked; an empty result means nothing executable was found.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // The comparison includes the end so that a trailing colon gives one more, empty entry, which
  // means the current directory. With "/bin:" the second round has start 5, equal to the size, and
  // looks in ".".
  while (start <= dirs.size()) {
    const auto end = dirs.find(':', start);
    const auto dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

}  // namespace

// Returns null if the program is not found or a pipe or the fork fails. A failing execve shows
// only later: the child exits with 127 and its output ends. Entries in env win over inherited ones
// of the same name.
std::unique_ptr<Child> Child::spawn(const std::vector<std::string>& argv, bool capture_output,
                                    const std::vector<std::string>& env) {
  const std::string program = find_program(argv.at(0));
  if (program.empty()) return nullptr;
  // Built before the fork: the child only calls async-signal-safe functions.
  std::vector<std::string> environment = env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // The name keeps its "=", so an override "PATH=/x" replaces "PATH=/bin" but leaves "PATHS=1"
    // alone.
    const auto name = entry.substr(0, entry.find('=') + 1);
    const bool replaced =
        std::any_of(env.begin(), env.end(), [&](const std::string& v) { return v.rfind(name, 0) == 0; });
    if (!replaced) environment.emplace_back(entry);
  }
  std::vector<char*> envp;
  // These pointers reach into the strings of environment, which must not change from here until
  // the fork.
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  int in[2], out[2];
  // Close-on-exec keeps these pipe ends out of other children, where a stray write end would hold
  // off end of file. The copies dup2 makes in the child do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(out, O_CLOEXEC) != 0) return nullptr;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
    ::dup2(in[0], 0);
    ::dup2(capture_output ? out[1] : devnull, 1);
    ::dup2(devnull, 2);
    ::execve(program.c_str(), args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(devnull);
  // Checked after the closes above because the parent drops the child's ends either way; otherwise
  // the reader would never see end of file.
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return nullptr;
  }
  std::unique_ptr<Child> c(new Child());
  c->pid_ = pid;
  c->in_ = in[1];
  c->out_ = out[0];
  // The thread uses a plain pointer to the object, which is valid because the destructor joins it
  // before the members go away.
  c->reader_ = std::thread([c = c.get()] {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(c->out_, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      // One read may hold several lines or a part of one. From "ab\ncd" the line "ab" is stored
      // and "cd" waits for the next read; a rest without a newline at end of file is dropped.
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        std::lock_guard lock(c->mutex_);
        c->lines_.push_back(pending.substr(0, nl));
        // This second copy stays when wait_line takes lines from the other queue.
        c->all_.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
  });
  return c;
}

void Child::kill_now() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // fluxbox may stay after SIGTERM.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Zero means the child still runs. Its pid once it is reaped, or an error, ends the loop.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    // Makes a second call do nothing, so a pid the system has since given to another process is
    // not signalled.
    pid_ = -1;
  }
}

// The order matters: ending the child closes its side of the output pipe, which lets the reader's
// blocking read return, and only after the join may that descriptor be closed.
Child::~Child() {
  kill_now();
  if (in_ >= 0) ::close(in_);
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
}

void Child::send_line(const std::string& line) {
  const std::string l = line + "\n";
  if (::write(in_, l.data(), l.size()) < 0) {
  }
}

// Takes lines from the front and discards those that do not match, so waits must follow the order
// of the output. With "key a", "text b" queued, waiting for "text " returns "text b", and a later
// wait for "key " no longer finds the first. Returns nothing on timeout.
std::optional<std::string> Child::wait_line(const std::string& prefix, std::chrono::milliseconds timeout) {
  std::optional<std::string> found;
  pump_until(
      [&] {
        std::lock_guard lock(mutex_);
        while (!lines_.empty()) {
          std::string l = std::move(lines_.front());
          lines_.pop_front();
          if (l.rfind(prefix, 0) == 0) {
            found = std::move(l);
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

std::vector<std::string> Child::lines() {
  std::lock_guard lock(mutex_);
  return all_;
}

// Opens its own connection for each call. Zero stands for an unreachable display, a missing
// property or no active window alike.
unsigned long active_window(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return 0;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  unsigned long w = 0;
  // Xlib hands out format 32 items as longs, whatever their size on the platform, so copying
  // sizeof w bytes is right on 64-bit systems too.
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                         AnyPropertyType, &type, &format, &items, &after, &data) == Success &&
      data && items == 1 && format == 32)
    std::memcpy(&w, data, sizeof w);
  if (data) XFree(data);
  XCloseDisplay(d);
  return w;
}

namespace {

std::string window_name(Display* d, Window w) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  // The length counts 32-bit units, so at most 1024 bytes of the name are read.
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 256, False, AnyPropertyType, &type, &format,
                         &items, &after, &data) == Success &&
      data && format == 8)
    out.assign(reinterpret_cast<const char*>(data), items);
  if (data) XFree(data);
  return out;
}

// Whether the window manager maps windows yet. It names itself on the root before it manages
// anything, and a window asked to map in between may never be (openbox, for one): a probe window
// is asked again each second until it shows.
bool maps_windows(const std::string& display, std::chrono::milliseconds timeout) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  const Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool viewable = false;
  while (!viewable && std::chrono::steady_clock::now() < deadline) {
    // Mapping a window that is already mapped does nothing, so each round unmaps first to make the
    // request a new one.
    XUnmapWindow(d, probe);
    XMapWindow(d, probe);
    XSync(d, False);
    const auto again = std::min(deadline, std::chrono::steady_clock::now() + 1s);
    while (!viewable && std::chrono::steady_clock::now() < again) {
      XWindowAttributes a{};
      // Viewable also requires every ancestor to be mapped, so a window put into a frame that is
      // not shown yet does not count.
      viewable = XGetWindowAttributes(d, probe, &a) && a.map_state == IsViewable;
      if (!viewable) std::this_thread::sleep_for(20ms);
    }
  }
  XDestroyWindow(d, probe);
  XCloseDisplay(d);
  return viewable;
}

// i3 in a fresh home asks whether to write a configuration of the user's own, holding the
// keyboard; Escape answers "use the defaults", as a user trying it out does.
bool answer_i3_wizard(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  const auto wizard_active = [&] {
    const Window w = active_window(display);
    return w != None && window_name(d, w) == "i3: first configuration";
  };
  // Finds out by trying: a grab fails while another client holds the keyboard. A successful one is
  // released at once, and the sync makes sure the server has handled that before going on.
  const auto keyboard_free = [&] {
    const bool free =
        XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
    if (free) XUngrabKeyboard(d, CurrentTime);
    XSync(d, False);
    return free;
  };
  const auto until = [&](const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  };
  // Both conditions are needed. The keyboard is also free before the wizard has taken it, and the
  // loop below would read that as already answered.
  bool ok = until([&] { return wizard_active() && !keyboard_free(); }, 20s);
  const KeyCode escape = XKeysymToKeycode(d, XK_Escape);
  // Pressed again while it still holds the keyboard: the first press may come before it reads keys.
  ok = ok && until(
                 [&] {
                   // Looked at before each press, so no further Escape is sent once the wizard has
                   // let go.
                   if (keyboard_free()) return true;
                   XTestFakeKeyEvent(d, escape, True, CurrentTime);
                   XTestFakeKeyEvent(d, escape, False, CurrentTime);
                   XSync(d, False);
                   return until([&] { return keyboard_free(); }, 500ms);
                 },
                 20s);
  XCloseDisplay(d);
  return ok;
}

}  // namespace

std::unique_ptr<XSession> XSession::start(std::string& error, Server server, WindowManager wm) {
  std::unique_ptr<XSession> s(new XSession());
  int fds[2];
  if (::pipe(fds) != 0) return error = "pipe", nullptr;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);  // the write end stays open in the server
  // Must be read before setenv below overwrites it, since Xephyr opens its window on this outer
  // display. Without one, or without Xephyr, a visible session falls back to Xvfb.
  const char* outer = std::getenv("DISPLAY");
  const bool visible = server == Server::Visible && outer != nullptr && *outer != '\0' && !find_program("Xephyr").empty();
  if (visible) {
    s->xvfb_ = Child::spawn({"Xephyr", "-displayfd", std::to_string(fds[1]), "-screen", "1024x768", "-nolisten", "tcp",
                             "-noreset", "-title", "MarLune demo"},
                            false);
  } else {
    s->xvfb_ = Child::spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24",
                             "-nolisten", "tcp", "-noreset"},
                            false);
  }
  ::close(fds[1]);
  if (!s->xvfb_) {
    ::close(fds[0]);
    return error = "Xvfb cannot start", nullptr;
  }
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The server picks a free display number and writes it with a newline, possibly in pieces, so
  // only the newline proves it complete: "1" then "2\n" gives ":12". The short poll lets the
  // deadline be checked.
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[32];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) return error = "Xvfb reported no display", nullptr;
  s->display_ = ":" + number.substr(0, number.find('\n'));
  ::setenv("DISPLAY", s->display_.c_str(), 1);

  struct Start {
    std::vector<std::string> argv;
    bool bus;
  };
  const Start start = [&]() -> Start {
    switch (wm) {
      case WindowManager::Openbox: return {{"openbox", "--sm-disable"}, false};
      // Compositing stays with the tests' own compositor.
      case WindowManager::Xfwm4: return {{"xfwm4", "--compositor=off"}, true};
      case WindowManager::Metacity: return {{"metacity", "--sm-disable", "--no-composite"}, true};
      case WindowManager::Mutter: return {{"mutter", "--x11", "--sm-disable"}, true};
      case WindowManager::I3: return {{"i3"}, false};
      case WindowManager::Fluxbox: return {{"fluxbox"}, false};
      case WindowManager::Icewm: return {{"icewm"}, false};
    }
    return {{}, false};
  }();
  const std::string wm_name = name(wm);
  s->wm_kind_ = wm;
  std::vector<std::string> env;
  if (start.bus) {
    // The bus starts xfconfd for xfwm4, which ends when the bus goes away.
    s->bus_ = Child::spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:tmpdir=/tmp",
                            "--print-address=1"});
    const auto address = s->bus_ ? s->bus_->wait_line("unix:", 20s) : std::nullopt;
    if (!address) return error = "dbus-daemon cannot start", nullptr;
    // No accessibility bus is started.
    env = {"DBUS_SESSION_BUS_ADDRESS=" + *address, "NO_AT_BRIDGE=1", "GTK_A11Y=none", "GSETTINGS_BACKEND=memory"};
  }
  // DISPLAY reaches the window manager through the inherited environment, while the bus address
  // goes to it alone through env and this process keeps its own.
  s->wm_ = Child::spawn(start.argv, false, env);
  if (!s->wm_) return error = wm_name + " cannot start", nullptr;
  Display* d = XOpenDisplay(s->display_.c_str());
  if (!d) return error = "cannot open " + s->display_, nullptr;
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  bool ready = false;
  // Still the deadline set before reading the display number, not a fresh one.
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, AnyPropertyType, &type, &format, &items, &after,
                       &data);
    if (data) XFree(data);
    // Only the property's presence counts; an absent one is reported with type None.
    ready = type != None;
    if (!ready) std::this_thread::sleep_for(20ms);
  }
  XCloseDisplay(d);
  if (!ready) return error = wm_name + " did not come up", nullptr;
  if (wm == WindowManager::I3 && !answer_i3_wizard(s->display_)) return error = "i3's first-start wizard stayed", nullptr;
  if (!maps_windows(s->display_, 60s)) return error = wm_name + " maps no window", nullptr;
  return s;
}

std::string XSession::name(WindowManager wm) {
  switch (wm) {
    case WindowManager::Openbox: return "openbox";
    case WindowManager::Xfwm4: return "xfwm4";
    case WindowManager::Metacity: return "metacity";
    case WindowManager::Mutter: return "mutter";
    case WindowManager::I3: return "i3";
    case WindowManager::Fluxbox: return "fluxbox";
    case WindowManager::Icewm: return "icewm";
  }
  return "?";
}

// Clients go before the server they are connected to, and the window manager before its bus.
XSession::~XSession() {
  wm_.reset();
  bus_.reset();
  xvfb_.reset();
}

}  // namespace marlune::testing
