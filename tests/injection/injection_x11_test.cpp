// The real thing under Xvfb and openbox: the EWMH tracker, XTest keys and the GTK clipboard,
// against helper windows that record what they receive.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "context/context.h"
#include "hotkey/supervisor.h"
#include "injection/injection.h"
#include "injection/x_session.h"
#include "support/log_capture.h"
#include "platform/linux/ewmh_window_tracker.h"
#include "platform/linux/gio_desktop_entries.h"
#include "platform/linux/gtk_clipboard.h"
#include "platform/linux/x11_keyboard_grab.h"
#include "platform/linux/xi2_key_listener.h"
#include "platform/linux/xtest_key_synth.h"
#include "support/temp_dirs.h"

// Xlib last: its macros (None, Bool) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace marlune::injection {
namespace {

using namespace std::chrono_literals;
using testing::Child;

void post_to_main(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Runs `fn` on a worker thread, as the program does, while this thread serves the main loop.
template <class F>
auto off_main(F fn) {
  auto task = std::async(std::launch::async, std::move(fn));
  EXPECT_TRUE(testing::pump_until([&] { return task.wait_for(0s) == std::future_status::ready; }, 30s));
  return task.get();
}

class X11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // GLib reads the data folders once, at GTK's start: the test entries' folder comes first.
    data_ = new testing::TempDirs();
    const auto apps = data_->root() / "system" / "applications";
    std::filesystem::create_directories(apps);
    testing::write_file(apps / "probe-term.desktop", "[Desktop Entry]\nType=Application\nName=Probe\nExec=true\n"
                                                     "StartupWMClass=ProbeTerm\nCategories=System;TerminalEmulator;\n");
    testing::write_file(apps / "probe-post.desktop", "[Desktop Entry]\nType=Application\nName=Post\nExec=true\n"
                                                     "StartupWMClass=ProbePost\nCategories=Office;Network;Email;\n");
    ::setenv("XDG_DATA_DIRS", ((data_->root() / "system").string() + ":/usr/local/share:/usr/share").c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    std::string error;
    session_ = testing::XSession::start(error).release();
    ASSERT_NE(session_, nullptr) << error;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // This thread is the main thread: it owns the default context, as the program's does.
    g_main_context_acquire(g_main_context_default());
  }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
    delete data_;
    data_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(session_, nullptr);
    set_backends({tracker, keys, clipboard, keyboard});
    context::set_window_tracker(tracker);
  }
  void TearDown() override {
    set_backends({});
    context::set_window_tracker(nullptr);
  }

  // A helper window, active once this returns; its X window id in `xid`.
  std::unique_ptr<Child> open_window(std::vector<std::string> args, platform::WindowHandle& xid) {
    args.insert(args.begin(), PASTE_TARGET);
    auto child = Child::spawn(args);
    EXPECT_TRUE(child);
    if (!child) return nullptr;
    auto ready = child->wait_line("ready ");
    EXPECT_TRUE(ready);
    if (!ready) return nullptr;
    xid = std::stoull(ready->substr(6));
    if (xid != 0) make_active(xid);
    return child;
  }

  void make_active(platform::WindowHandle xid) {
    EXPECT_TRUE(tracker->activate(xid));
    EXPECT_TRUE(testing::pump_until(
        [&] {
          auto w = tracker->active_window();
          return w && w->handle == xid;
        },
        10s))
        << "window " << xid << " did not become active";
  }

  // The clipboard as another program sees it.
  std::string clipboard_seen_by(Child& other) {
    other.send_line("clip");
    return other.wait_line("clip").value_or("no answer");
  }
  std::string primary_seen_by(Child& other) {
    other.send_line("primary");
    return other.wait_line("primary").value_or("no answer");
  }

  static inline testing::XSession* session_ = nullptr;
  static inline testing::TempDirs* data_ = nullptr;
  std::shared_ptr<platform::linux::EwmhWindowTracker> tracker = platform::linux::EwmhWindowTracker::create();
  std::shared_ptr<platform::linux::XTestKeySynth> keys = platform::linux::XTestKeySynth::create();
  // The program's own time-out is 1 s; a loaded machine may take longer than that to answer, and
  // a test of the time-out gives its owner a known delay instead (AFrozenClipboardOwner...).
  std::shared_ptr<platform::linux::GtkClipboard> clipboard = platform::linux::GtkClipboard::create(post_to_main, 30s);
  std::shared_ptr<platform::linux::X11KeyboardGrab> keyboard = platform::linux::X11KeyboardGrab::create();
};

// Holds a key down on the server's own keyboard device, as the user's hand holds the trigger key
// (not on the XTEST device that the program under test types with).
class HeldKey {
 public:
  explicit HeldKey(KeySym key) : d_(XOpenDisplay(nullptr)) {
    int count = 0;
    XDeviceInfo* devices = XListInputDevices(d_, &count);
    for (int i = 0; i < count && !device_; ++i)
      if (devices[i].use == IsXExtensionKeyboard && std::string(devices[i].name).find("XTEST") == std::string::npos)
        device_ = XOpenDevice(d_, devices[i].id);
    XFreeDeviceList(devices);
    code_ = XKeysymToKeycode(d_, key);
    if (device_) XTestFakeDeviceKeyEvent(d_, device_, code_, True, nullptr, 0, CurrentTime);
    XSync(d_, False);
  }
  // Lets the key go, as the hand does.
  void release() {
    if (device_) XTestFakeDeviceKeyEvent(d_, device_, code_, False, nullptr, 0, CurrentTime);
    XSync(d_, False);
  }
  ~HeldKey() {
    if (device_) XCloseDevice(d_, device_);
    XCloseDisplay(d_);
  }
  bool ok() const { return device_ != nullptr; }

 private:
  Display* d_;
  XDevice* device_ = nullptr;
  unsigned code_ = 0;
};

bool any_key_down() {
  Display* d = XOpenDisplay(nullptr);
  char keys[32] = {};
  XQueryKeymap(d, keys);
  XCloseDisplay(d);
  for (char k : keys)
    if (k) return true;
  return false;
}

TEST_F(X11, PastesIntoTheSavedWindowAndRestoresTheClipboard) {
  platform::WindowHandle target_id = 0, other_id = 0, none = 0;
  auto owner = open_window({"--hidden"}, none);
  auto target = open_window({"--class", "Gedit", "--title", "notes"}, target_id);
  save_foreground_window();
  auto other = open_window({"--class", "Other"}, other_id);
  owner->send_line("own backup text");
  ASSERT_TRUE(owner->wait_line("owned"));

  // The trigger key is still down when the paste starts.
  HeldKey trigger(XK_Alt_R);
  ASSERT_TRUE(trigger.ok());
  ASSERT_TRUE(any_key_down());

  auto result = off_main([] { return inject_text("Grüße 你好\nzwei"); });
  ASSERT_TRUE(result) << result.error().message();

  EXPECT_TRUE(target->wait_line("text Grüße 你好\\nzwei")) << "the target did not paste";
  EXPECT_EQ(tracker->active_window().value().handle, target_id);
  EXPECT_THAT(target->lines(), ::testing::Contains("key ctrl+v"));
  EXPECT_EQ(clipboard_seen_by(*owner), "clip backup text");
  EXPECT_FALSE(any_key_down());
  for (const auto& l : other->lines()) EXPECT_EQ(l.rfind("text", 0), std::string::npos) << l;
}

// Into a window that is no terminal the text keeps its inner line breaks, and loses its control
// characters all the same.
TEST_F(X11, AWindowGetsTheTextWithItsLineBreaksAndNoControlCharacters) {
  platform::WindowHandle id = 0;
  auto target = open_window({"--class", "Gedit"}, id);
  save_foreground_window();
  ASSERT_TRUE(off_main([] { return inject_text("one\r\ntwo\x1b[31m\rthree\x07\u009b\x7f\n"); }));
  EXPECT_TRUE(target->wait_line("text one\\ntwo[31m\\nthree\\n")) << "the text did not arrive clean";
}

TEST_F(X11, WithoutTextOnTheClipboardThePastedTextStays) {
  platform::WindowHandle id = 0, none = 0;
  auto owner = open_window({"--hidden"}, none);
  owner->send_line("own-image");
  ASSERT_TRUE(owner->wait_line("owned"));
  auto target = open_window({}, id);
  save_foreground_window();

  ASSERT_TRUE(off_main([] { return inject_text("dictated"); }));
  EXPECT_TRUE(target->wait_line("text dictated"));
  EXPECT_EQ(clipboard_seen_by(*owner), "clip dictated");
}

TEST_F(X11, AFrozenClipboardOwnerDoesNotStallThePaste) {
  platform::WindowHandle id = 0, none = 0;
  auto owner = open_window({"--hidden"}, none);
  owner->send_line("own unreadable");
  ASSERT_TRUE(owner->wait_line("owned"));
  auto target = open_window({}, id);
  save_foreground_window();
  // The program's own time-out, well below the owner's freeze.
  set_backends({tracker, keys, platform::linux::GtkClipboard::create(post_to_main), keyboard});
  save_foreground_window();
  owner->send_line("freeze 4000");
  ASSERT_TRUE(owner->wait_line("frozen"));

  ASSERT_TRUE(off_main([] { return inject_text("dictated"); }));
  EXPECT_TRUE(target->wait_line("text dictated"));
}

// Once the main loop has ended nothing posted to it runs: a request dropped unrun fails at once
// instead of waiting out its time-out (a paste at quit).
TEST_F(X11, AClipboardRequestTheLoopDropsFailsAtOnce) {
  auto dropped = platform::linux::GtkClipboard::create([](std::function<void()>) {}, 60s);
  for (auto which : {platform::Selection::Clipboard, platform::Selection::Primary}) {
    SCOPED_TRACE(static_cast<int>(which));
    auto read = off_main([&] { return dropped->read_text(which); });
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "the main loop has ended");
    auto set = off_main([&] { return dropped->set_text(which, "late"); });
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), "the main loop has ended");
  }
}

TEST_F(X11, TerminalGetsShiftAndAPasteItNeverTookFails) {
  platform::WindowHandle id = 0, none = 0;
  auto owner = open_window({"--hidden"}, none);
  owner->send_line("own before");
  ASSERT_TRUE(owner->wait_line("owned"));
  auto terminal = open_window({"--class", "kitty"}, id);
  save_foreground_window();

  // The text view does not paste on Ctrl+Shift+V, so nothing fetches the text: it stays for the
  // user to paste by hand.
  auto result = off_main([] { return inject_text("ls -l"); });
  ASSERT_FALSE(result);
  EXPECT_TRUE(terminal->wait_line("key ctrl+shift+v"));
  EXPECT_EQ(clipboard_seen_by(*owner), "clip ls -l");
}

// Clipboard managers read every new text, at once or polling later, after the chord: only the
// window in front asking for it is the paste. One that takes the clipboard over answers the
// window itself, out of sight: that paste is not called failed.
TEST_F(X11, OnlyTheTargetsOwnRequestIsThePaste) {
  struct Case {
    std::string_view name;
    std::vector<std::string> target_args;
    std::string manager;  // "", "fetch" or "keep"
    bool pasted;
    std::string clipboard_after;
    std::string log_line;
  };
  const Case cases[] = {
      {"a window that never asks", {"--no-paste"}, "", false, "clip dictated",
       "Not pasted: Gedit did not ask for the text within 3000 ms of the paste chord"},
      {"never asks, a manager reads at once and later", {"--no-paste"}, "fetch", false, "clip dictated",
       "Not pasted: Gedit did not ask"},
      {"asks, a manager reads at once and later", {}, "fetch", true, "clip before", "Text injected successfully"},
      // Whether the window's request came to us or to the manager depends on timing.
      {"asks, a manager takes the clipboard over", {}, "keep", true, "clip before", "Text injected successfully"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    platform::WindowHandle id = 0, none = 0;
    auto owner = open_window({"--hidden"}, none);
    owner->send_line("own before");
    ASSERT_TRUE(owner->wait_line("owned"));
    std::unique_ptr<Child> manager;
    if (!c.manager.empty()) manager = open_window({"--hidden", "--manager", c.manager}, none);
    auto args = c.target_args;
    for (std::string a : {"--class", "Gedit"}) args.push_back(a);
    auto target = open_window(args, id);
    save_foreground_window();

    auto result = off_main([] { return inject_text("dictated"); });
    EXPECT_EQ(result.has_value(), c.pasted) << (result ? "" : result.error().message());
    EXPECT_TRUE(logs.contains(c.log_line)) << c.log_line;
    if (c.pasted) EXPECT_TRUE(target->wait_line("text dictated"));
    if (c.manager == "fetch") {
      // Its reads came: at once, and 300 ms later (the text still there after a failed paste).
      EXPECT_TRUE(manager->wait_line("fetched dictated"));
      if (!c.pasted) EXPECT_TRUE(manager->wait_line("fetched dictated"));
    }
    if (c.manager == "keep") EXPECT_TRUE(manager->wait_line("kept dictated"));
    EXPECT_EQ(clipboard_seen_by(*owner), c.clipboard_after);
    for (const auto& l : target->lines())
      if (!c.pasted) EXPECT_NE(l, "text dictated");
  }
}

TEST_F(X11, XtermFamilyPastesPrimaryWithShiftInsertAndRestoresBoth) {
  platform::WindowHandle id = 0, none = 0;
  auto owner = open_window({"--hidden"}, none);
  for (std::string line : {"own copied text", "own-primary selected text"}) {
    owner->send_line(line);
    ASSERT_TRUE(owner->wait_line("owned"));
  }
  auto terminal = open_window({"--class", "XTerm", "--xterm-keys"}, id);
  save_foreground_window();

  ASSERT_TRUE(off_main([] { return inject_text("ls -l | wc"); }));
  EXPECT_TRUE(terminal->wait_line("text ls -l | wc")) << "the terminal did not paste PRIMARY";
  EXPECT_THAT(terminal->lines(), ::testing::Contains("key shift+Insert"));
  EXPECT_EQ(terminal->wait_line("clip-at-paste"), "clip-at-paste ls -l | wc");
  for (const auto& l : terminal->lines()) EXPECT_EQ(l.find("key ctrl"), std::string::npos) << l;
  EXPECT_EQ(clipboard_seen_by(*owner), "clip copied text");
  EXPECT_EQ(primary_seen_by(*owner), "primary selected text");
}

TEST_F(X11, XtermFamilyCopyReadsPrimaryAndSendsNoKey) {
  platform::WindowHandle id = 0, none = 0;
  auto owner = open_window({"--hidden"}, none);
  owner->send_line("own copied text");
  ASSERT_TRUE(owner->wait_line("owned"));
  auto terminal = open_window({"--class", "UXTerm", "--xterm-keys"}, id);
  terminal->send_line("select git log --oneline");
  ASSERT_TRUE(terminal->wait_line("selected"));
  // Ready: another program reads the terminal's selection.
  ASSERT_EQ(primary_seen_by(*owner), "primary git log --oneline");
  save_foreground_window();

  EXPECT_EQ(off_main([] { return try_copy_selection(); }), "git log --oneline");
  for (const auto& l : terminal->lines()) EXPECT_EQ(l.rfind("key ", 0), std::string::npos) << l;
  EXPECT_EQ(clipboard_seen_by(*owner), "clip copied text");
}

// PRIMARY holds what another program selected last (a password a minute ago): it is not the
// terminal's selection.
TEST_F(X11, XtermFamilyCopyLeavesAnotherProgramsPrimary) {
  platform::WindowHandle id = 0, none = 0;
  auto owner = open_window({"--hidden"}, none);
  owner->send_line("own-primary hunter2");
  ASSERT_TRUE(owner->wait_line("owned"));
  auto terminal = open_window({"--class", "XTerm", "--xterm-keys"}, id);
  ASSERT_EQ(primary_seen_by(*terminal), "primary hunter2");
  save_foreground_window();

  EXPECT_EQ(off_main([] { return try_copy_selection(); }), std::nullopt);
  for (const auto& l : terminal->lines()) EXPECT_EQ(l.rfind("key ", 0), std::string::npos) << l;
}

// A window the terminal table does not name, known as a terminal only by an installed desktop
// entry, and one known as a mail client so.
TEST_F(X11, AnEntrysTerminalGetsNoControlChordAndAnEntrysMailClientIsMail) {
  context::set_desktop_entries(platform::linux::GioDesktopEntries::create());

  platform::WindowHandle id = 0, mail_id = 0;
  auto mail = open_window({"--class", "ProbePost", "--title", "draft"}, mail_id);
  context::save_context_window();
  EXPECT_EQ(context::detect_app_context().category, context::AppCategory::Email);

  auto terminal = open_window({"--class", "ProbeTerm", "--xterm-keys"}, id);
  save_foreground_window();
  context::save_context_window();
  EXPECT_EQ(context::detect_app_context().category, context::AppCategory::Code);
  ASSERT_TRUE(off_main([] { return inject_text("ls -l\n"); }));
  EXPECT_TRUE(terminal->wait_line("text ls -l")) << "the terminal did not paste PRIMARY";
  EXPECT_EQ(off_main([] { return try_copy_selection(); }), std::nullopt);
  for (const auto& l : terminal->lines()) EXPECT_EQ(l.find("key ctrl"), std::string::npos) << l;
  EXPECT_THAT(terminal->lines(), ::testing::Contains("key shift+Insert"));

  context::set_desktop_entries(nullptr);
}

TEST_F(X11, CopiesTheSelection) {
  struct Case {
    std::string_view name;
    std::optional<std::string> before;  // none: only an image
    std::optional<std::string> selection;
    std::optional<std::string> expected;
    std::string after;
  };
  const Case cases[] = {
      {"a selection", "old", "picked words", "picked words", "clip old"},
      {"nothing selected", "old", std::nullopt, std::nullopt, "clip old"},
      {"an equal text", "old", "old  ", std::nullopt, "clip old"},
      {"no earlier text", std::nullopt, "fresh", "fresh", "clip fresh"},
  };
  platform::WindowHandle id = 0, none = 0;
  auto owner = open_window({"--hidden"}, none);
  auto target = open_window({}, id);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    owner->send_line(c.before ? "own " + *c.before : "own-image");
    ASSERT_TRUE(owner->wait_line("owned"));
    target->send_line(c.selection ? "select " + *c.selection : "clear");
    ASSERT_TRUE(target->wait_line("selected"));

    EXPECT_EQ(off_main([] { return try_copy_selection(); }), c.expected);
    EXPECT_EQ(clipboard_seen_by(*owner), c.after);
  }
}

TEST_F(X11, TrackerReadsClassTitleAndProcessName) {
  platform::WindowHandle id = 0;
  auto code = open_window({"--class", "Code", "--title", "main.cpp — 项目"}, id);
  context::save_context_window();
  EXPECT_EQ(context::detect_app_context(),
            (context::DeepContext{"Code", "main.cpp — 项目", std::nullopt, std::nullopt, context::AppCategory::Code}));

  // A window without WM_CLASS is named after its process.
  Display* d = XOpenDisplay(nullptr);
  const Window bare = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, 0, 0);
  const long pid = ::getpid();
  XChangeProperty(d, bare, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XMapWindow(d, bare);
  XSync(d, False);
  make_active(bare);
  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);
  const auto exe = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(tracker->active_window().value(), (platform::ActiveWindow{bare, comm, "", exe}));
  XDestroyWindow(d, bare);
  XCloseDisplay(d);

  code->kill_now();
  auto r = tracker->activate(id);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("no longer exists"), std::string::npos) << r.error();
}

// A menu of another client holds the keyboard: the chord would go to it, so none is sent and
// the paste fails, with the text left on the clipboard.
TEST_F(X11, AKeyboardHeldByAMenuGetsNoPaste) {
  platform::WindowHandle target_id = 0, none = 0;
  auto owner = open_window({"--hidden"}, none);
  auto target = open_window({"--class", "Gedit", "--title", "notes"}, target_id);
  save_foreground_window();
  Display* menu = XOpenDisplay(nullptr);
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(XGrabKeyboard(menu, DefaultRootWindow(menu), False, GrabModeAsync, GrabModeAsync, CurrentTime),
            GrabSuccess);
  XSync(menu, False);

  auto result = off_main([] { return inject_text("held back"); });
  XUngrabKeyboard(menu, CurrentTime);
  XCloseDisplay(menu);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Simulation error: the keyboard is held by another client");
  EXPECT_EQ(clipboard_seen_by(*owner), "clip held back");
  for (const auto& l : target->lines()) EXPECT_NE(l, "key ctrl+v");
}

// Menu bars open on a lone Alt tap, and every gesture of the trigger is one. The window in
// front must see another key between the trigger's press and release, and no text.
TEST_F(X11, ATriggerTapReachesTheWindowAsAChordAndTypesNothing) {
  platform::WindowHandle target_id = 0;
  auto target = open_window({"--class", "Firefox", "--title", "menu bar"}, target_id);
  ASSERT_TRUE(target);
  settings::Settings s;  // Right Alt
  s.command_mode_enabled = false;  // no deferred display: the release comes next
  hotkey::HotkeyListener hotkeys;
  hotkeys.start({platform::Xi2KeyListener::factory({session_->display(), false}),
                 hotkey::SharedHotkeyConfig::from_settings(s), [] { return true; }, [] { return true; }, nullptr,
                 keys});
  // The listener is ready once it hears a key of the keyboard itself.
  bool ready = false;
  for (int i = 0; i < 100 && !ready; ++i) {
    HeldKey escape(XK_Escape);
    ASSERT_TRUE(escape.ok());
    escape.release();
    ready = hotkeys.take_for(50ms) == hotkey::HotkeyEvent::EscapeCancel;
  }
  ASSERT_TRUE(ready);

  HeldKey trigger(XK_Alt_R);
  ASSERT_EQ(hotkeys.take_for(5s), hotkey::HotkeyEvent::StartRecording);
  ASSERT_TRUE(target->wait_line("key Alt_R"));
  // The mask comes while the trigger is down, and the gesture sees nothing of it: taken for
  // another key, it would have cancelled the recording (held past 150 ms, the release stops it).
  auto mask = target->wait_line("key alt+keycode-");
  ASSERT_TRUE(mask) << "no key between the trigger's press and release: "
                    << ::testing::PrintToString(target->lines());
  EXPECT_TRUE(target->wait_line("release keycode-"));
  std::this_thread::sleep_for(200ms);
  trigger.release();
  EXPECT_EQ(hotkeys.take_for(5s), hotkey::HotkeyEvent::StopRecording);
  EXPECT_TRUE(target->wait_line("release Alt_R"));

  // Typed after the tap, a letter lands in the text: no menu took it, and the mask typed nothing.
  HeldKey letter(XK_x);
  letter.release();
  EXPECT_TRUE(target->wait_line("text x"));
  for (const auto& l : target->lines()) {
    if (l.rfind("text", 0) == 0) EXPECT_EQ(l, "text x");
  }
}

}  // namespace
}  // namespace marlune::injection
