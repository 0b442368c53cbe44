/*
 * Reports the active X11 window with its application name, executable and title, and brings a
 * chosen window forward. Both public calls take the mutex, connect if needed and clear the
 * recorded X error before their first window request; they ask for that error again at the end,
 * because a window can vanish between any two requests. What the window manager publishes on the
 * root window is preferred, and the input focus is the fallback. The helpers in Impl take no lock
 * themselves and rely on their caller holding it.
 */
#include "platform/linux/ewmh_window_tracker.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/utf8.h"
#include "platform/linux/x_display.h"

namespace marlune::platform::linux {
namespace {

struct Property {
  Atom type = None;
  int format = 0;
  std::vector<unsigned char> bytes;  // 32-bit items arrive as longs
  unsigned long items = 0;
};

// Gives nullopt both when the request fails and when the window lacks the property, which Xlib
// reports as Success with type None. The length limit counts 32-bit units, so the default reads at
// most 256 KiB.
std::optional<Property> read_property(Display* d, Window w, Atom name, long max_longs = 1L << 16) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, name, 0, max_longs, False, AnyPropertyType, &type, &format, &items, &after, &data) !=
      Success)
    return std::nullopt;
  Property p{type, format, {}, items};
  if (data) {
    // Xlib hands out format 32 items as C longs whatever their size: on a 64-bit system three
    // atoms fill 24 bytes, not 12.
    const std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
    p.bytes.assign(data, data + items * unit);
    XFree(data);
  }
  if (type == None) return std::nullopt;
  return p;
}

std::optional<unsigned long> first_long(const std::optional<Property>& p) {
  if (!p || p->format != 32 || p->items == 0) return std::nullopt;
  unsigned long v = 0;
  std::memcpy(&v, p->bytes.data(), sizeof v);
  return v;
}

// Other programs' names and titles: invalid UTF-8 becomes U+FFFD; Latin-1 is re-encoded.
std::string latin1_to_utf8(std::string_view in) {
  // Latin-1 byte values equal the Unicode code points, so 0xE9 is appended as U+00E9. The unsigned
  // type keeps such bytes from turning negative.
  std::string out;
  for (unsigned char c : in) utf8::append(out, c);
  return out;
}

// The kernel cuts this name to 15 characters. For a process that has gone the file does not open,
// getline reads nothing and the name stays empty.
std::string process_name(unsigned long pid) {
  std::ifstream in(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(in, name);
  return utf8::lossy(name);
}

// The program the process runs; empty when it is gone or another user's.
std::string executable_of(unsigned long pid) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  return ec ? std::string() : exe.string();
}

}  // namespace

struct EwmhWindowTracker::Impl {
  std::optional<std::string> display_name;
  std::mutex mutex;
  std::unique_ptr<XConnection> x;
  // Valid only once connect() has succeeded, since atoms are numbered by the server.
  Atom net_active = None, net_wm_name = None, utf8_string = None, net_wm_pid = None, net_supported = None,
       net_check = None;

  Result<Display*, std::string> connect() {
    // A failed open leaves `x` null, so the next call tries again; after a success the connection
    // and its atoms are reused.
    if (x) return x->get();
    std::string error;
    x = XConnection::open(display_name, error);
    if (!x) return unexpected(error);
    Display* d = x->get();
    net_active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
    utf8_string = XInternAtom(d, "UTF8_STRING", False);
    net_wm_pid = XInternAtom(d, "_NET_WM_PID", False);
    net_supported = XInternAtom(d, "_NET_SUPPORTED", False);
    net_check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    return d;
  }

  // Without a window manager there is no _NET_ACTIVE_WINDOW: the input focus, climbed up to
  // the top-level window that carries WM_CLASS.
  Window focused_client(Display* d) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus == None || focus == PointerRoot) return None;
    const Window root = DefaultRootWindow(d);
    // `top` trails one step behind `w`. With focus in 3, inside 2, inside 1, inside the root, a
    // WM_CLASS on 2 returns 2; if none of them has one, the climb ends at the root and returns 1.
    Window w = focus, top = focus;
    while (w != None && w != root) {
      XClassHint hint{};
      if (XGetClassHint(d, w, &hint)) {
        XFree(hint.res_name);
        XFree(hint.res_class);
        return w;
      }
      Window r = None, parent = None, *children = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(d, w, &r, &parent, &children, &n)) break;
      if (children) XFree(children);
      top = w;
      w = parent;
    }
    return top;
  }

  // Takes _NET_WM_NAME only when it really is 8-bit UTF8_STRING; otherwise reads the older WM_NAME
  // and converts it by its declared encoding.
  std::string title_of(Display* d, Window w) {
    if (auto p = read_property(d, w, net_wm_name); p && p->type == utf8_string && p->format == 8)
      return utf8::lossy({reinterpret_cast<const char*>(p->bytes.data()), p->bytes.size()});
    XTextProperty text{};
    if (!XGetWMName(d, w, &text) || !text.value) return {};
    std::string out;
    const std::string_view raw(reinterpret_cast<const char*>(text.value), text.nitems);
    if (text.encoding == XA_STRING) {
      out = latin1_to_utf8(raw);
    } else if (text.encoding == utf8_string) {
      out = utf8::lossy(raw);
    } else {
      char** list = nullptr;
      int count = 0;
      // A positive result counts characters that could not be converted, and the text is still
      // usable, so only negative results fall back to the raw bytes. Just the first string of the
      // list is used.
      if (Xutf8TextPropertyToTextList(d, &text, &list, &count) >= Success && count > 0 && list) {
        out = utf8::lossy(list[0]);
        XFreeStringList(list);
      } else {
        out = utf8::lossy(raw);
      }
    }
    XFree(text.value);
    return out;
  }

  bool wm_offers_activation(Display* d) {
    const Window root = DefaultRootWindow(d);
    // The root names a check window, and that window must name itself in the same property. Only
    // then is the list of supported atoms believed.
    auto check = first_long(read_property(d, root, net_check));
    if (!check) return false;
    // A window manager that died leaves its check window id behind; the window itself is gone.
    auto self = first_long(read_property(d, static_cast<Window>(*check), net_check));
    if (x->sync_error() || !self || *self != *check) return false;
    auto supported = read_property(d, root, net_supported);
    if (!supported || supported->format != 32) return false;
    for (unsigned long i = 0; i < supported->items; ++i) {
      unsigned long atom = 0;
      std::memcpy(&atom, supported->bytes.data() + i * sizeof(long), sizeof atom);
      if (atom == net_active) return true;
    }
    return false;
  }
};

std::shared_ptr<EwmhWindowTracker> EwmhWindowTracker::create(std::optional<std::string> display_name) {
  auto impl = std::make_unique<Impl>();
  impl->display_name = std::move(display_name);
  return std::shared_ptr<EwmhWindowTracker>(new EwmhWindowTracker(std::move(impl)));
}

EwmhWindowTracker::EwmhWindowTracker(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EwmhWindowTracker::~EwmhWindowTracker() = default;

Result<ActiveWindow, std::string> EwmhWindowTracker::active_window() {
  std::lock_guard lock(impl_->mutex);
  auto d = impl_->connect();
  if (!d) return unexpected(d.error());
  Display* dpy = *d;
  // An error left from an earlier call would otherwise be blamed on this window.
  impl_->x->clear_error();

  Window w = None;
  // Only a missing property leads to the input focus. One that is present but holds 0 means no
  // window is active, and the result is then an empty ActiveWindow, not an error.
  if (auto active = read_property(dpy, DefaultRootWindow(dpy), impl_->net_active))
    w = static_cast<Window>(first_long(active).value_or(None));
  else
    w = impl_->focused_client(dpy);
  if (w == None) return ActiveWindow{};

  ActiveWindow out;
  out.handle = static_cast<WindowHandle>(w);
  XClassHint hint{};
  if (XGetClassHint(dpy, w, &hint)) {
    if (hint.res_class) out.app_name = utf8::lossy(hint.res_class);
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  if (auto pid = first_long(read_property(dpy, w, impl_->net_wm_pid))) {
    // The process name stands in only when WM_CLASS gave no name.
    if (out.app_name.empty()) out.app_name = process_name(*pid);
    out.executable = executable_of(*pid);
  }
  out.title = impl_->title_of(dpy, w);
  // Checked after the last read: if the window went away midway, the partly filled result is
  // dropped.
  if (auto e = impl_->x->sync_error()) return unexpected(fmt::format("reading window 0x{:x}: {}", w, *e));
  return out;
}

Result<void, std::string> EwmhWindowTracker::activate(WindowHandle window) {
  std::lock_guard lock(impl_->mutex);
  if (window == 0) return unexpected(std::string("no window to activate"));
  auto d = impl_->connect();
  if (!d) return unexpected(d.error());
  Display* dpy = *d;
  const auto w = static_cast<Window>(window);
  impl_->x->clear_error();
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(dpy, w, &attrs) || impl_->x->sync_error())
    return unexpected(fmt::format("window 0x{:x} no longer exists", w));

  if (impl_->wm_offers_activation(dpy)) {
    // Nothing is sent when the window is already active.
    if (auto active = first_long(read_property(dpy, DefaultRootWindow(dpy), impl_->net_active)); active && *active == w)
      return {};
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = impl_->net_active;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // source: a pager, which window managers obey without a timestamp
    ev.xclient.data.l[1] = CurrentTime;
    ev.xclient.data.l[2] = None;
    // Sent to the root with the substructure masks so that the window manager, which selects them
    // there, receives it. Success means the request went out without an X error, not that the
    // window has become active.
    XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  } else {
    if (impl_->focused_client(dpy) == w) return {};
    // Mapping comes first because the server refuses the focus to a window that is not viewable.
    XMapRaised(dpy, w);
    XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
  }
  if (auto e = impl_->x->sync_error()) return unexpected(fmt::format("activating window 0x{:x}: {}", w, *e));
  return {};
}

}  // namespace marlune::platform::linux
