#include "platform/linux/x11_keyboard_grab.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "common/live_threads.h"
#include "platform/linux/x_display.h"

// Last: Xlib defines macros such as None and Bool.
#include <X11/extensions/XInput2.h>

namespace marlune::platform::linux {

struct X11KeyboardGrab::Impl {
  std::optional<std::string> display_name;
  std::mutex mutex;
  std::unique_ptr<XConnection> x;
  Atom net_active = None;
  // The active window, or without a window manager the focus window.
  Window watched = None;
  bool ewmh = false;
  bool grabbed = false;  // another client's grab is active
  bool away = false;     // the focus left the active window, which stayed active
  std::uint64_t began = 0;
  int xi_opcode = -1;  // XInput 2's, or -1 without raw key events
  std::set<int> keys_down;
  std::uint64_t began_before_keys = 0;
  int wake[2] = {-1, -1};
  std::thread thread;

  ~Impl() {
    if (thread.joinable()) {
      const char stop = 1;
      (void)!::write(wake[1], &stop, 1);
      thread.join();
    }
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }

  bool held() const { return grabbed || away; }

  // Under the lock.
  Result<void, std::string> connect() {
    if (x) return {};
    std::string error;
    auto c = XConnection::open(display_name, error);
    if (!c) return unexpected(error);
    x = std::move(c);
    Display* d = x->get();
    net_active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    // Focus events on the root carry the grab's mode too when the focus is on no window.
    XSelectInput(d, DefaultRootWindow(d), PropertyChangeMask | FocusChangeMask);
    select_raw_keys(d);
    rewatch();
    if (!thread.joinable() && ::pipe2(wake, O_CLOEXEC) == 0) thread = start_thread("Keyboard grab watch", [this] { run(); });
    return {};
  }

  // Raw key events come whoever holds the keyboard, in the server's order with the focus events.
  void select_raw_keys(Display* d) {
    int event = 0, error = 0;
    if (!XQueryExtension(d, "XInputExtension", &xi_opcode, &event, &error)) {
      xi_opcode = -1;
      return;
    }
    // From 2.1 on raw events come during other clients' grabs too.
    int major = 2, minor = 2;
    if (XIQueryVersion(d, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) {
      xi_opcode = -1;
      return;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
  }

  Window focus_window(Display* d) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    return focus == None || focus == PointerRoot ? DefaultRootWindow(d) : focus;
  }

  // Under the lock: follows the active window (the focus window without one).
  void rewatch() {
    Display* d = x->get();
    const Window root = DefaultRootWindow(d);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    x->clear_error();
    Window next = None;
    ewmh = XGetWindowProperty(d, root, net_active, 0, 1, False, AnyPropertyType, &type, &format, &items, &after,
                              &data) == Success &&
           type != None;
    if (ewmh && format == 32 && items == 1 && data) {
      unsigned long v = 0;
      std::memcpy(&v, data, sizeof v);
      next = static_cast<Window>(v);
    }
    if (data) XFree(data);
    if (!ewmh) next = focus_window(d);
    // A menu that takes the focus may leave no window active (fluxbox): the window that was
    // active stays watched, and its focus tells when the menu is gone.
    if (next == watched || (ewmh && next == None)) return;
    if (watched != None && watched != root) XSelectInput(d, watched, NoEventMask);
    watched = next;
    // A new active window has the focus; a grab under way stays until its end shows.
    away = false;
    if (watched != None && watched != root) XSelectInput(d, watched, FocusChangeMask);
    if (x->sync_error()) watched = None;  // gone already: the next change of the property tells
  }

  // Under the lock.
  void handle(XEvent& e) {
    if (e.type == GenericEvent && e.xcookie.extension == xi_opcode) {
      if (!XGetEventData(x->get(), &e.xcookie)) return;
      const auto* raw = static_cast<const XIRawEvent*>(e.xcookie.data);
      if (e.xcookie.evtype == XI_RawKeyPress) {
        if (keys_down.empty()) began_before_keys = began;
        keys_down.insert(raw->detail);
      } else if (e.xcookie.evtype == XI_RawKeyRelease) {
        keys_down.erase(raw->detail);
      }
      XFreeEventData(x->get(), &e.xcookie);
      return;
    }
    if (e.type == PropertyNotify) {
      if (e.xproperty.atom == net_active) rewatch();
      return;
    }
    if (e.type != FocusIn && e.type != FocusOut) return;
    const XFocusChangeEvent& f = e.xfocus;
    const bool was = held();
    switch (f.mode) {
      case NotifyGrab:
      case NotifyWhileGrabbed:
        grabbed = true;
        break;
      case NotifyUngrab:
        grabbed = false;
        break;
      default:
        // Normal focus changes happen only while nobody holds the keyboard.
        grabbed = false;
        if (f.window != watched || f.detail == NotifyPointer) break;
        if (!ewmh) {
          rewatch();
        } else if (e.type == FocusIn) {
          away = false;
        } else if (f.detail != NotifyInferior) {
          away = true;
        }
        break;
    }
    if (!was && held()) ++began;
  }

  // Under the lock. Whether the focus is on the watched window or inside it: a FocusOut seen
  // while the window manager moves the focus about (openbox, as a window maps) may be followed
  // by the focus coming back to a child, of which the window hears nothing.
  bool focus_inside_watched() {
    if (watched == None) return false;
    Display* d = x->get();
    Window w = focus_window(d);
    const Window root = DefaultRootWindow(d);
    x->clear_error();
    for (int depth = 0; w != None && w != root && depth < 64; ++depth) {
      if (w == watched) return true;
      Window r = None, parent = None, *children = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(d, w, &r, &parent, &children, &n)) break;
      if (children) XFree(children);
      w = parent;
    }
    (void)x->sync_error();
    return false;
  }

  // Under the lock.
  void drain() {
    Display* d = x->get();
    while (XPending(d) > 0) {
      XEvent e{};
      XNextEvent(d, &e);
      handle(e);
    }
  }

  void run() {
    const int fd = ConnectionNumber(x->get());
    while (true) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      if (fds[0].revents & (POLLERR | POLLHUP)) return;
      std::lock_guard lock(mutex);
      drain();
    }
  }
};

std::shared_ptr<X11KeyboardGrab> X11KeyboardGrab::create(std::optional<std::string> display_name) {
  auto impl = std::make_unique<Impl>();
  impl->display_name = std::move(display_name);
  {
    std::lock_guard lock(impl->mutex);
    (void)impl->connect();
  }
  return std::shared_ptr<X11KeyboardGrab>(new X11KeyboardGrab(std::move(impl)));
}

X11KeyboardGrab::X11KeyboardGrab(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11KeyboardGrab::~X11KeyboardGrab() = default;

Result<KeyboardGrab::State, std::string> X11KeyboardGrab::state() {
  std::lock_guard lock(impl_->mutex);
  if (auto c = impl_->connect(); !c) return unexpected(c.error());
  // Every event the server sent before now is in the queue after the round trip.
  XSync(impl_->x->get(), False);
  impl_->drain();
  if (impl_->away && !impl_->grabbed && impl_->focus_inside_watched()) impl_->away = false;
  return State{impl_->held(), impl_->began, impl_->xi_opcode < 0 ? impl_->began : impl_->began_before_keys};
}

}  // namespace marlune::platform::linux
