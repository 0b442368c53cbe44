// The end-to-end desktop with a real application in front: starting it fresh with its own
// profile, waiting for its window, and reading back what it holds as a person would check it.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <thread>

#include "e2e/e2e_desktop.h"
#include "injection/line_escape.h"
#include "support/process.h"
#include "support/temp_dirs.h"

// Last: Xlib's macros clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace marlune::testing {
namespace {

using namespace std::chrono_literals;

// Fills in the home folder for each "{home}": with the home /tmp/h, "{home}/a:{home}/b" becomes
// "/tmp/h/a:/tmp/h/b".
std::string with_home(std::string text, const std::string& home) {
  constexpr std::string_view kHome = "{home}";
  // The search goes on behind the inserted path, so a home that itself contained the placeholder
  // could not keep the loop running.
  for (auto at = text.find(kHome); at != std::string::npos; at = text.find(kHome, at + home.size()))
    text.replace(at, kHome.size(), home);
  return text;
}

std::string lower(std::string s) {
  // Taken as unsigned char because std::tolower is undefined for negative values, which the bytes
  // of UTF-8 text can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Closes the connection on every way out of a function; unique_ptr does not call it for a display
// that failed to open.
struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// The windows the window manager says it manages, read from the root window; empty when it
// publishes no such list.
std::vector<Window> client_list(Display* d) {
  const Atom prop = XInternAtom(d, "_NET_CLIENT_LIST", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<Window> out;
  // The length is counted in units of 32 bits, so at most 1024 windows are read.
  if (XGetWindowProperty(d, DefaultRootWindow(d), prop, 0, 1024, False, XA_WINDOW, &type, &format, &items, &after,
                         &data) == Success &&
      data != nullptr && format == 32) {
    // Xlib hands out format 32 data as an array of C longs, eight bytes each on a 64-bit system,
    // so reading it as 32-bit integers would give wrong ids.
    const auto* xids = reinterpret_cast<unsigned long*>(data);
    out.assign(xids, xids + items);
  }
  if (data) XFree(data);
  return out;
}

// Prefers the UTF-8 title and falls back to the older WM_NAME; empty when the window has neither.
// At most 4096 bytes of the UTF-8 title are read.
std::string title_of(Display* d, Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(d, "UTF8_STRING", False), &type, &format, &items, &after, &data) == Success &&
      data != nullptr && format == 8) {
    out.assign(reinterpret_cast<char*>(data), items);
  }
  if (data) XFree(data);
  if (out.empty()) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) out = name;
    if (name) XFree(name);
  }
  return out;
}

std::string class_of(Display* d, Window w) {
  XClassHint hint{};
  std::string out;
  if (XGetClassHint(d, w, &hint)) {
    if (hint.res_class) out = hint.res_class;
    // Xlib allocates both strings, so the unused name has to be freed as well as the class.
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  return out;
}

}  // namespace

// Writes the profile, starts the application, finds its window and makes sure it has the focus.
// The window found goes into target_xid_, on which click(), wake_application() and
// application_title() then act. On false, error says which step failed.
bool E2eDesktop::start_application(const Options::Application& app, std::string& error) {
  const std::string home = dirs_->home().string();
  // The files come before the start, so that the application finds them when it first reads its
  // profile. The placeholder is filled in within their text, not in their paths.
  for (const auto& [path, text] : app.files) {
    const std::filesystem::path file = dirs_->home() / path;
    std::filesystem::create_directories(file.parent_path());
    write_file(file, with_home(text, home));
  }
  std::vector<std::string> argv, env;
  for (const auto& a : app.argv) argv.push_back(with_home(a, home));
  for (const auto& e : app.env) env.push_back(with_home(e, home));
  application_ = Child::spawn(argv, false, env);
  if (!application_) return error = "cannot start " + argv.at(0), false;

  DisplayPtr d(XOpenDisplay(x_->display().c_str()));
  if (!d) return error = "cannot open " + x_->display(), false;
  const std::string wanted = lower(app.wm_class);
  // A first start writes a profile: office suites and browsers take their time.
  const bool mapped = eventually(
      [&] {
        for (Window w : client_list(d.get())) {
          // The whole class has to match, in any case of letters, while the title need only
          // contain the wanted text; an empty wanted title accepts any window of the class.
          if (lower(class_of(d.get(), w)) != wanted) continue;
          if (title_of(d.get(), w).find(app.title) == std::string::npos) continue;
          target_xid_ = w;
          return true;
        }
        return false;
      },
      120s);
  if (!mapped) return error = argv.at(0) + " showed no window of class " + app.wm_class, false;
  if (target_focused(20s)) return true;
  // A window manager may keep the focus where it was for a window that maps late.
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = target_xid_;
  e.xclient.message_type = XInternAtom(d.get(), "_NET_ACTIVE_WINDOW", False);
  e.xclient.format = 32;
  // The source of the request: 2 stands for a pager acting for the user, which window managers
  // tend to obey where they may refuse an ordinary application.
  e.xclient.data.l[0] = 2;
  e.xclient.data.l[1] = CurrentTime;
  // Goes to the root window with these masks because it is a request to the window manager, not to
  // the application.
  XSendEvent(d.get(), DefaultRootWindow(d.get()), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(d.get());
  if (!target_focused(20s)) return error = argv.at(0) + " did not get the focus", false;
  return true;
}

// Released in reverse order, so that the modifier is held around the key: Control down, A down, A
// up, Control up.
void E2eDesktop::chord(std::initializer_list<unsigned> keycodes) {
  for (unsigned k : keycodes) key(k, true);
  for (auto k = std::rbegin(keycodes); k != std::rend(keycodes); ++k) key(*k, false);
}

void E2eDesktop::click(int x, int y, int count) {
  DisplayPtr d(XOpenDisplay(x_->display().c_str()));
  if (!d) return;
  int root_x = 0, root_y = 0;
  Window child = 0;
  // The caller counts from the target window's corner, but XTest moves the pointer in screen
  // coordinates.
  XTranslateCoordinates(d.get(), target_xid_, DefaultRootWindow(d.get()), x, y, &root_x, &root_y, &child);
  XTestFakeMotionEvent(d.get(), DefaultScreen(d.get()), root_x, root_y, CurrentTime);
  // Back to back, so that they count as one multi-click.
  for (int i = 0; i < count; ++i) {
    XTestFakeButtonEvent(d.get(), 1, True, CurrentTime);
    XTestFakeButtonEvent(d.get(), 1, False, CurrentTime);
  }
  XSync(d.get(), False);
}

// Puts a marker on the clipboard through the helper window, lets the application select and copy
// everything, and polls until the clipboard holds something else. In the third call "clip before
// copy 3" is passed over, while "clip Hello" gives "Hello". If the marker is still there at the
// deadline, the answer is nullopt.
std::optional<std::string> E2eDesktop::copied_text(std::chrono::milliseconds timeout) {
  // A new one each time: a paste that fetches late may have put the last one in the text.
  static int copies = 0;
  const std::string marker = "before copy " + std::to_string(++copies);
  if (!ask_target("own " + marker, "owned")) return std::nullopt;
  chord({kLeftControl, kKeyA});
  chord({kLeftControl, kKeyC});
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto clip = ask_target("clip", "clip");
    if (clip && *clip != "clip " + marker && clip->rfind("clip ", 0) == 0) return unescape(clip->substr(5));
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

bool E2eDesktop::keyboard_free() {
  DisplayPtr d(XOpenDisplay(x_->display().c_str()));
  if (!d) return false;
  // Only trying tells: the server refuses the grab while another client holds the keyboard. A grab
  // that succeeds is given back at once, or it would itself keep the keys from everyone else.
  const int grabbed =
      XGrabKeyboard(d.get(), DefaultRootWindow(d.get()), False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (grabbed == GrabSuccess) XUngrabKeyboard(d.get(), CurrentTime);
  XSync(d.get(), False);
  return grabbed == GrabSuccess;
}

void E2eDesktop::wake_application() {
  DisplayPtr d(XOpenDisplay(x_->display().c_str()));
  if (!d) return;
  const unsigned char byte = 1;
  // The value does not matter: replacing a property raises a PropertyNotify event even when the
  // byte stays the same.
  XChangeProperty(d.get(), target_xid_, XInternAtom(d.get(), "_MARLUNE_TEST_WAKE", False), XA_CARDINAL, 8,
                  PropModeReplace, &byte, 1);
  XSync(d.get(), False);
}

std::string E2eDesktop::application_title() {
  DisplayPtr d(XOpenDisplay(x_->display().c_str()));
  return d ? title_of(d.get(), target_xid_) : std::string();
}

}  // namespace marlune::testing
