/*
 * Records where X keyboard focus goes while one window is supposed to hold it. The constructor
 * starts a thread that opens its own connection and loops in run(): it drains events, reads the
 * current focus, files what it finds under the mutex, counts the look and sleeps. The readers and
 * clear() first call settle(), which uses that count to let the thread catch up, then take the
 * same mutex. mapped_popups() stands apart: it opens a connection for one snapshot of the root's
 * children.
 */
#include "e2e/focus_watch.h"

#include <chrono>
#include <cstring>

#include <sstream>

// Last: Xlib defines macros such as None and Bool.
#include <X11/Xlib.h>

namespace marlune::testing {
namespace {

using namespace std::chrono_literals;

const char* mode_name(int mode) {
  switch (mode) {
    case NotifyNormal: return "NotifyNormal";
    case NotifyGrab: return "NotifyGrab";
    case NotifyUngrab: return "NotifyUngrab";
    case NotifyWhileGrabbed: return "NotifyWhileGrabbed";
  }
  return "?";
}

// The table is indexed by the X protocol's detail value, so its order must stay that of X.h:
// NotifyAncestor is 0 and NotifyDetailNone is 7.
const char* detail_name(int detail) {
  static const char* names[] = {"NotifyAncestor", "NotifyVirtual", "NotifyInferior", "NotifyNonlinear",
                                "NotifyNonlinearVirtual", "NotifyPointer", "NotifyPointerRoot", "NotifyDetailNone"};
  return detail >= 0 && detail < 8 ? names[detail] : "?";
}

// Whether `w` is `top` or inside it.
bool within(Display* d, Window w, Window top) {
  const Window root = DefaultRootWindow(d);
  while (w != None && w != root) {
    if (w == top) return true;
    Window r = None, parent = None, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &r, &parent, &children, &n)) return false;
    if (children) XFree(children);
    w = parent;
  }
  return false;
}

// The _NET_WM_PID of `w` or of the nearest window it is in that has one; 0 for none.
unsigned long pid_of(Display* d, Window w) {
  const Atom pid = XInternAtom(d, "_NET_WM_PID", False);
  const Window root = DefaultRootWindow(d);
  while (w != None && w != root) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    unsigned long v = 0;
    if (XGetWindowProperty(d, w, pid, 0, 1, False, AnyPropertyType, &type, &format, &items, &after, &data) ==
            Success &&
        data && format == 32 && items == 1)
      std::memcpy(&v, data, sizeof v);
    if (data) XFree(data);
    if (v != 0) return v;
    Window r = None, parent = None, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &r, &parent, &children, &n)) return 0;
    if (children) XFree(children);
    w = parent;
  }
  return 0;
}

// Xlib's default handler ends the process on an error such as BadWindow, and a window can vanish
// between the reading of its id and a query about it.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

std::string hex(unsigned long w) {
  std::ostringstream out;
  out << "0x" << std::hex << w;
  return out.str();
}

}  // namespace

// thread_ is the last member declared, so the mutex, the containers and the flags exist before
// run() starts using them.
FocusWatch::FocusWatch(const std::string& display, unsigned long window)
    : display_(display), window_(window), thread_([this] { run(); }) {}

FocusWatch::~FocusWatch() {
  stop_ = true;
  thread_.join();
}

std::vector<std::string> FocusWatch::focus_outs() const {
  settle();
  std::lock_guard lock(mu_);
  return outs_;
}

std::set<std::string> FocusWatch::elsewhere() const {
  settle();
  std::lock_guard lock(mu_);
  return elsewhere_;
}

void FocusWatch::settle() const {
  // The next count may come from a look already under way, which could have read its events before
  // this call. With looks_ at 7, reaching 8 may finish that look; 9 ends one begun afterwards. The
  // deadline bounds the wait when run() returned for want of a display and nothing counts.
  const unsigned wanted = looks_.load() + 2;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (looks_.load() < wanted && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
}

bool FocusWatch::grabbed() const {
  settle();
  std::lock_guard lock(mu_);
  return grabbed_;
}

// grabbed_ stays as it is: it is a present state, not part of the history, and no event would come
// to restore it.
void FocusWatch::clear() {
  settle();
  std::lock_guard lock(mu_);
  outs_.clear();
  elsewhere_.clear();
}

void FocusWatch::run() {
  Display* d = XOpenDisplay(display_.c_str());
  if (!d) return;
  // Xlib keeps one error handler for the whole process, so this one also takes the errors of other
  // connections.
  XSetErrorHandler(ignore_errors);
  const Window root = DefaultRootWindow(d);
  const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  XSelectInput(d, window_, FocusChangeMask);
  XSelectInput(d, root, PropertyChangeMask);
  const auto note = [&](Window w) {
    // PointerRoot is a special value, not a window, so it must be kept from the tree queries.
    if (w == window_ || (w != None && w != PointerRoot && within(d, w, window_))) return;
    std::lock_guard lock(mu_);
    if (w == None || w == PointerRoot) {
      elsewhere_.insert("none");
      return;
    }
    const unsigned long pid = pid_of(d, w);
    elsewhere_.insert(hex(w) + (pid ? " pid " + std::to_string(pid) : std::string()));
  };
  const auto read_active = [&] {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, root, active, 0, 1, False, AnyPropertyType, &type, &format, &items, &after, &data) ==
            Success &&
        data && items == 1 && format == 32) {
      unsigned long v = 0;
      std::memcpy(&v, data, sizeof v);
      note(static_cast<Window>(v));
    }
    if (data) XFree(data);
  };
  while (!stop_) {
    // The round trip brings everything the server sent earlier into the queue, and False keeps
    // those events for the loop below; settle() relies on this.
    XSync(d, False);
    while (XPending(d) > 0) {
      XEvent e{};
      XNextEvent(d, &e);
      if ((e.type == FocusIn || e.type == FocusOut) && e.xfocus.window == window_ && e.xfocus.detail != NotifyPointer) {
        std::lock_guard lock(mu_);
        // A menu that grabs the keyboard gives a FocusOut with NotifyGrab, hence true; its closing
        // gives a FocusIn with NotifyUngrab, hence false.
        grabbed_ = e.xfocus.mode == NotifyGrab || e.xfocus.mode == NotifyWhileGrabbed;
        // Into an inferior, the focus stays in the application: GDK moves it to its toplevel's
        // focus window when a window manager hands the focus over again (mutter on a busy machine).
        if (e.type == FocusOut && e.xfocus.detail != NotifyInferior)
          outs_.push_back(std::string("FocusOut ") + mode_name(e.xfocus.mode) + " " + detail_name(e.xfocus.detail));
      } else if (e.type == PropertyNotify && e.xproperty.atom == active) {
        // A PropertyNotify names the property but carries no value, so the window has to be
        // fetched.
        read_active();
      }
    }
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    note(focus);
    // Counted after the look's findings are stored; any earlier, settle() could return before they
    // are there.
    ++looks_;
    std::this_thread::sleep_for(20ms);
  }
  XCloseDisplay(d);
}

std::set<unsigned long> mapped_popups(const std::string& display) {
  std::set<unsigned long> out;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return out;
  Window r = None, parent = None, *children = nullptr;
  unsigned int n = 0;
  // Window managers leave override-redirect windows unparented, so looking at the root's direct
  // children is enough.
  if (XQueryTree(d, DefaultRootWindow(d), &r, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n; ++i) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(d, children[i], &a) && a.override_redirect && a.map_state == IsViewable)
        out.insert(children[i]);
    }
  }
  if (children) XFree(children);
  XCloseDisplay(d);
  return out;
}

}  // namespace marlune::testing
