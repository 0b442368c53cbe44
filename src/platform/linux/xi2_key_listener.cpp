/*
 * Turns raw XInput 2 events into KeyEvents and hands them to a callback on the thread that calls
 * run(). That call opens its own connection, selects events, then alternates between draining
 * Xlib's queue and polling the socket together with an eventfd that stop() writes to from outside.
 * The keyboard map and the device lists are cached and fetched again when the server announces a
 * change. Two process-wide states are shared between listeners: the lock around set-up and close,
 * and the I/O error chain that lets one listener lose its connection without ending the process.
 */
#include "platform/linux/xi2_key_listener.h"

#include "platform/own_input.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XInput2.h>

#include <fmt/format.h>

#include "common/log.h"

namespace marlune::platform {
namespace {

using log::hotkey_log;

// libXi keeps the extension data of every display in one list for the process, with a cache of
// the last one used that it reads without its lock: two listeners closing their connections at
// the same moment freed one block twice (seen under AddressSanitizer). Set-ups and closes of
// the listeners' connections take turns (recursive: a set-up that fails closes its connection).
std::recursive_mutex& xinput_turns() {
  static std::recursive_mutex m;
  return m;
}

struct CloseDisplay {
  void operator()(Display* d) const {
    std::lock_guard turn(xinput_turns());
    XCloseDisplay(d);
  }
};
using DisplayPtr = std::unique_ptr<Display, CloseDisplay>;

struct FreeKeyboard {
  // True frees the whole description whatever the component mask says, hence the 0.
  void operator()(XkbDescPtr k) const { XkbFreeKeyboard(k, 0, True); }
};
using KeyboardPtr = std::unique_ptr<XkbDescRec, FreeKeyboard>;

// Xlib's process-wide handler of a broken connection ends the process (GTK's does too). A
// listener's connection breaking must only end that listener, so the handler is chained once:
// our connections return to Xlib, every other one goes to the handler installed before.
struct IoErrorChain {
  std::mutex mutex;
  // Guarded by the mutex, like the other fields; the handler looks a broken display up here.
  std::set<Display*> listeners;
  XIOErrorHandler previous = nullptr;
  bool installed = false;
};

IoErrorChain& io_error_chain() {
  static auto* chain = new IoErrorChain();  // never destroyed: handlers may run at exit
  return *chain;
}

// The lock is dropped before the previous handler runs, since that handler may end the process and
// never return here.
int chained_io_error(Display* dpy) {
  XIOErrorHandler previous = nullptr;
  {
    auto& chain = io_error_chain();
    std::lock_guard lock(chain.mutex);
    // Returning makes Xlib go on to the connection's exit handler, which run() has set to
    // on_io_error_exit.
    if (chain.listeners.count(dpy) > 0) return 0;
    previous = chain.previous;
  }
  if (previous != nullptr) return previous(dpy);
  std::_Exit(1);
}

// Registers a listener's connection with the chained handler while it lives.
class SurvivableConnection {
 public:
  explicit SurvivableConnection(Display* dpy) : dpy_(dpy) {
    auto& chain = io_error_chain();
    std::lock_guard lock(chain.mutex);
    // Installing twice would store chained_io_error as its own predecessor, and a foreign
    // connection's error would then recurse without end.
    if (!chain.installed) {
      chain.previous = XSetIOErrorHandler(chained_io_error);
      chain.installed = true;
    }
    chain.listeners.insert(dpy_);
  }
  ~SurvivableConnection() {
    auto& chain = io_error_chain();
    std::lock_guard lock(chain.mutex);
    chain.listeners.erase(dpy_);
  }
  SurvivableConnection(const SurvivableConnection&) = delete;
  SurvivableConnection& operator=(const SurvivableConnection&) = delete;

 private:
  Display* dpy_;
};

// Called by Xlib after the handler above when the connection broke.
void on_io_error_exit(Display*, void* user_data) noexcept { static_cast<std::atomic<bool>*>(user_data)->store(true); }

// Reads the first symbol of the first group, whatever modifiers or layout are active. The A key of
// a US map gives "a" with Shift held too, so a press and its release match even if Shift changed
// in between.
KeySym keysym_of(XkbDescPtr xkb, int keycode) {
  // The Xkb macros below index their arrays without a bounds check, so the keycode must be in
  // range first. A map that could not be fetched ends here too.
  if (xkb == nullptr || keycode < xkb->min_key_code || keycode > xkb->max_key_code) return NoSymbol;
  if (XkbKeyNumGroups(xkb, keycode) == 0 || XkbKeyGroupWidth(xkb, keycode, 0) == 0) return NoSymbol;
  return XkbKeySymEntry(xkb, keycode, 0, 0);
}

// Device ids by role: masters repeat their slaves' raw events; XTest slaves carry synthesized input.
struct Devices {
  std::set<int> masters;
  std::set<int> xtest;
};

// Roles are told apart in this order: a master is recorded as such whatever its name, and only the
// remaining devices are matched against "XTEST", the word the X server puts in the names of its
// synthetic slaves.
Devices query_devices(Display* dpy) {
  Devices d;
  int n = 0;
  XIDeviceInfo* info = XIQueryDevice(dpy, XIAllDevices, &n);
  for (int i = 0; i < n; ++i) {
    const auto& dev = info[i];
    if (dev.use == XIMasterKeyboard || dev.use == XIMasterPointer) {
      d.masters.insert(dev.deviceid);
    } else if (dev.name != nullptr && std::strstr(dev.name, "XTEST") != nullptr) {
      d.xtest.insert(dev.deviceid);
    }
  }
  if (info != nullptr) XIFreeDeviceInfo(info);
  return d;
}

}  // namespace

std::string key_name(std::uint32_t keysym) {
  if (const char* name = XKeysymToString(keysym)) return name;
  return fmt::format("0x{:x}", keysym);
}

// Goes by Xlib's keysym ranges, so lock keys such as Caps_Lock and Num_Lock count as modifiers
// here.
bool is_modifier_or_function_key(std::uint32_t keysym) {
  const KeySym k = keysym;
  return IsModifierKey(k) || IsFunctionKey(k);
}

// Narrower than is_modifier_or_function_key: Caps_Lock and Num_Lock give false, while
// ISO_Level3_Shift (AltGr on many layouts) gives true.
bool is_lone_tap_modifier(std::uint32_t keysym) {
  switch (keysym) {
    case XK_Shift_L: case XK_Shift_R: case XK_Control_L: case XK_Control_R: case XK_Meta_L: case XK_Meta_R:
    case XK_Alt_L: case XK_Alt_R: case XK_Super_L: case XK_Super_R: case XK_Hyper_L: case XK_Hyper_R:
    case XK_ISO_Level3_Shift:
      return true;
    default: return false;
  }
}

Xi2KeyListener::Xi2KeyListener(Options options)
    : options_(std::move(options)), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Xi2KeyListener::~Xi2KeyListener() {
  if (wake_fd_ >= 0) close(wake_fd_);
}

// The flag is set before the wake-up, so a loop that wakes finds it. Nothing here reads the
// eventfd back, so it stays readable, and a stop() that comes before run() still ends that run
// once its set-up is done.
void Xi2KeyListener::stop() {
  stop_requested_.store(true);
  const std::uint64_t one = 1;
  if (wake_fd_ >= 0) {
    // The write can be refused for a full counter, but the descriptor is readable then anyway, so
    // the result does not matter.
    [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
  }
}

KeyListenerFactory Xi2KeyListener::factory(Options options) {
  return [options] { return std::make_unique<Xi2KeyListener>(options); };
}

// Blocks until stop(), which gives success, or until set-up, polling or the connection fails,
// which gives an error text.
Result<void, std::string> Xi2KeyListener::run(const std::function<void(const KeyEvent&)>& on_event) {
  if (wake_fd_ < 0) return unexpected(std::string("cannot create the wake-up descriptor"));
  // Declared before the display, so on an early return the connection closes while this lock is
  // still held; that nested locking is why the mutex is recursive.
  std::unique_lock setup_turn(xinput_turns());
  DisplayPtr dpy(XOpenDisplay(options_.display.empty() ? nullptr : options_.display.c_str()));
  if (!dpy) return unexpected(fmt::format("cannot open display {}", options_.display.empty() ? "$DISPLAY" : options_.display));
  std::atomic<bool> io_failed{false};
  XSetIOErrorExitHandler(dpy.get(), on_io_error_exit, &io_failed);
  SurvivableConnection survivable(dpy.get());

  int xi_opcode = 0, ev = 0, err = 0;
  if (!XQueryExtension(dpy.get(), "XInputExtension", &xi_opcode, &ev, &err)) {
    return unexpected(std::string("the display has no XInput extension"));
  }
  int major = 2, minor = 2;
  if (XIQueryVersion(dpy.get(), &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) {
    return unexpected(fmt::format("the display offers XInput {}.{}, 2.1 is needed", major, minor));
  }
  int xkb_event = 0, xkb_opcode = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
  if (!XkbQueryExtension(dpy.get(), &xkb_opcode, &xkb_event, &err, &xkb_major, &xkb_minor)) {
    return unexpected(std::string("the display has no XKB extension"));
  }
  XkbSelectEvents(dpy.get(), XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                  XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
  // Fetched after selecting the notifications, so a map change in between arrives as an event
  // instead of being missed.
  KeyboardPtr keyboard(XkbGetMap(dpy.get(), XkbAllClientInfoMask, XkbUseCoreKbd));

  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  for (int type : {XI_RawKeyPress, XI_RawKeyRelease, XI_RawButtonPress, XI_RawButtonRelease, XI_RawMotion,
                   XI_HierarchyChanged}) {
    XISetMask(bits, type);
  }
  // Slaves must be selected as well as masters: only a slave's own event carries the device id
  // that tells XTest input from hardware.
  XIEventMask mask{XIAllDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(dpy.get(), DefaultRootWindow(dpy.get()), &mask, 1);
  // Queried after the selection for the same reason as the map: a device plugged in meanwhile
  // raises XI_HierarchyChanged.
  Devices devices = query_devices(dpy.get());
  XSync(dpy.get(), False);
  // Released before the loop, or no other listener could set up or close while this one runs.
  setup_turn.unlock();

  auto deliver = [&](const KeyEvent& e) {
    try {
      on_event(e);
    } catch (const std::exception& ex) {
      hotkey_log().error("Key event callback failed: {}", ex.what());
    }
  };

  auto handle = [&](XEvent& xe) {
    // XKB events share one event code, assigned by the server at run time; the kind is in
    // xkb_type.
    if (xe.type == xkb_event) {
      const auto* xkb = reinterpret_cast<XkbEvent*>(&xe);
      if (xkb->any.xkb_type == XkbMapNotify || xkb->any.xkb_type == XkbNewKeyboardNotify) {
        keyboard.reset(XkbGetMap(dpy.get(), XkbAllClientInfoMask, XkbUseCoreKbd));
      }
      return;
    }
    if (xe.type != GenericEvent || xe.xcookie.extension != xi_opcode) return;
    if (!XGetEventData(dpy.get(), &xe.xcookie)) return;
    const int type = xe.xcookie.evtype;
    if (type == XI_HierarchyChanged) {
      devices = query_devices(dpy.get());
    } else {
      const auto* raw = static_cast<const XIRawEvent*>(xe.xcookie.data);
      const bool synthetic = devices.xtest.count(raw->deviceid) > 0;
      // Our own chords, mask keys and Escapes must never look like gestures; other XTest input
      // (remote desktops, on-screen keyboards) is the user's.
      const bool is_key = type == XI_RawKeyPress || type == XI_RawKeyRelease;
      const bool own = synthetic && is_key && platform::own_synthesized_input_recent(static_cast<std::uint32_t>(raw->detail));
      // Masters' copies are dropped, or one key press would be delivered twice. Of the XTest
      // events only our own recent keys are held back, and deliver_synthetic lets even those
      // through; XTest buttons and motion pass.
      if (devices.masters.count(raw->deviceid) == 0 && (!own || options_.deliver_synthetic)) {
        KeyEvent e;
        e.device = raw->deviceid;
        e.synthetic = synthetic;
        // X server time is a 32-bit millisecond count that wraps after about 49.7 days, so the
        // cast loses nothing.
        e.time = static_cast<std::uint32_t>(raw->time);
        switch (type) {
          case XI_RawKeyPress:
          case XI_RawKeyRelease:
            e.kind = KeyEvent::Kind::Key;
            e.pressed = type == XI_RawKeyPress;
            e.keysym = static_cast<std::uint32_t>(keysym_of(keyboard.get(), raw->detail));
            break;
          case XI_RawButtonPress:
          case XI_RawButtonRelease:
            e.kind = KeyEvent::Kind::Button;
            e.pressed = type == XI_RawButtonPress;
            // Which button it was is not passed on.
            break;
          default: e.kind = KeyEvent::Kind::Motion; break;
        }
        deliver(e);
      }
    }
    XFreeEventData(dpy.get(), &xe.xcookie);
  };

  const int xfd = ConnectionNumber(dpy.get());
  for (;;) {
    // Xlib may already have read events into its own queue, where poll() on the socket cannot see
    // them, so the queue is emptied before each wait. The flags are tested first to keep from
    // touching a broken connection.
    while (!io_failed.load() && !stop_requested_.load() && XPending(dpy.get()) > 0) {
      XEvent xe;
      XNextEvent(dpy.get(), &xe);
      handle(xe);
    }
    if (io_failed.load()) {
      // The connection is gone; closing it would only fail again.
      [[maybe_unused]] Display* gone = dpy.release();
      return unexpected(std::string("the display connection was lost"));
    }
    if (stop_requested_.load()) return {};
    pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // After EINTR both revents are still the zeros set above, so the checks below pass and the
    // loop starts over.
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return unexpected(fmt::format("poll failed: {}", std::strerror(errno)));
    if (fds[1].revents != 0) return {};
    // A hang-up with data still to read goes round again, so the last events are handled before
    // the loss is reported.
    if ((fds[0].revents & (POLLHUP | POLLERR)) != 0 && (fds[0].revents & POLLIN) == 0) {
      [[maybe_unused]] Display* gone = dpy.release();
      return unexpected(std::string("the display connection was lost"));
    }
  }
}

}  // namespace marlune::platform
