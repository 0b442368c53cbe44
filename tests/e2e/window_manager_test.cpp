// The program under the window managers users have, on their default key bindings: most bind
// Alt+Space to the window menu (i3 to a focus toggle), and the default long-record gesture is
// Right Alt (on Mod1) held with Space. A long recording must still paste its text once and leave
// no menu open, a paste while a menu holds the keyboard must not report success, and the
// application in front keeps the keyboard focus throughout.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "e2e/e2e_desktop.h"
#include "e2e/focus_watch.h"
#include "support/process.h"
#include "support/temp_dirs.h"

// Last: Xlib defines macros such as None and Bool.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace marlune {
namespace {

using namespace std::chrono_literals;
using testing::E2eDesktop;
using testing::XSession;

const std::string kSpoken = "hello world this is a test";
const std::string kPolished = "Hello world, this is a test.";

struct WmCase {
  std::string name;
  XSession::WindowManager wm;
};

void PrintTo(const WmCase& c, std::ostream* os) { *os << c.name; }

// A long recording as a user makes one: the trigger held with Space, released, the speech, and the
// press that ends it; `after_release` runs while the recording goes on.
::testing::AssertionResult long_recording(E2eDesktop& d, const std::vector<std::int16_t>& speech,
                                          const std::function<void()>& after_release = {}) {
  if (!d.press_trigger()) return ::testing::AssertionFailure() << "no recording started; " << d.log();
  d.chord({testing::kSpace});
  if (!d.wait_log("upgrading to long-record mode", 1, 10s))
    return ::testing::AssertionFailure() << "no long recording; " << d.log();
  d.release_trigger();
  if (after_release) after_release();
  d.play(speech);
  d.play_silence(300ms);
  // The press that ends a long recording.
  d.key(testing::kRightAlt, true);
  d.key(testing::kRightAlt, false);
  return ::testing::AssertionSuccess();
}

class WindowManagers : public ::testing::TestWithParam<WmCase> {
 protected:
  void SetUp() override {
    std::string error;
    speech_ = testing::speak(kSpoken, error);
    ASSERT_FALSE(speech_.empty()) << error;
    E2eDesktop::Options options;
    options.window_manager = GetParam().wm;
    d = E2eDesktop::start({MARLUNE_BINARY, PASTE_TARGET}, options, error);
    ASSERT_TRUE(d) << error;
    d->service().on_ws(testing::FakeSpeechServer::answering(kSpoken));
    d->service().on_rewrite_events({"data: {\"type\":\"final\",\"text\":\"Hello world, this is a test.\"}\n"});
  }

  // The texts the target window held, oldest first.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& l : d->target().lines())
      if (l.rfind("text ", 0) == 0) out.push_back(l.substr(5));
    return out;
  }

  std::unique_ptr<E2eDesktop> d;
  std::vector<std::int16_t> speech_;
};

TEST_P(WindowManagers, LongRecordingPastesOnceAndLeavesNoMenuOpen) {
  ASSERT_TRUE(long_recording(*d, speech_));
  ASSERT_TRUE(d->wait_recordings_ended(60s)) << d->log();
  EXPECT_EQ(d->log_count("injection failed"), 0u) << d->log();
  EXPECT_TRUE(d->target().wait_line("text " + kPolished, 20s)) << "the text never arrived; " << d->log();
  EXPECT_TRUE(d->keyboard_free()) << "a menu holds the keyboard";
  EXPECT_TRUE(d->target_focused(10s)) << "the target lost the focus";
  d->chord({testing::kKeyE});
  EXPECT_TRUE(d->target().wait_line("text " + kPolished + "e", 20s)) << "the next key went elsewhere";
  EXPECT_EQ(texts(), (std::vector<std::string>{kPolished, kPolished + "e"}));
}

TEST_P(WindowManagers, PasteWhileAMenuHoldsTheKeyboardIsAFailure) {
  // The window menu, as Alt+Space opens it by the default bindings; a chord that came before the
  // window manager's bindings were live, or was lost on a loaded machine, is sent again.
  const bool menu_open = testing::eventually(
      [&] {
        d->chord({testing::kLeftAlt, testing::kSpace});
        return testing::eventually([&] { return !d->keyboard_free(); }, 2s);
      },
      20s);
  ASSERT_TRUE(menu_open) << "no menu took the keyboard";
  ASSERT_TRUE(d->press_trigger()) << d->log();
  d->play(speech_);
  d->play_silence(300ms);
  d->release_trigger();
  ASSERT_TRUE(d->wait_recordings_ended(60s)) << d->log();
  const auto ended = [&] {
    return d->log_count("Text generated but injection failed") + d->log_count("Text injected successfully") > 0;
  };
  ASSERT_TRUE(testing::eventually(ended, 20s)) << d->log();
  if (d->log_count("Text injected successfully") > 0) {
    // Some window managers close their menu when the program activates the target again before
    // the paste; then the keyboard was free and the text must be there, once.
    EXPECT_TRUE(d->target().wait_line("text " + kPolished, 20s)) << "reported inserted, but lost; " << d->log();
    EXPECT_EQ(texts(), std::vector<std::string>{kPolished});
  } else {
    EXPECT_TRUE(texts().empty());
  }
  // The text stays where the user can find it.
  EXPECT_TRUE(d->wait_log("History entry saved (id=1)", 1, 10s));
  d->chord({testing::kEscapeKey});
}

// A client that holds the keyboard before the trigger goes down (a virtual-machine viewer, a
// remote desktop, a password prompt) reads no key of the program's, and the paste into it is a
// failure with the text kept.
class GrabbedKeyboard : public WindowManagers {};

TEST_P(GrabbedKeyboard, AGrabHeldBeforeTheTriggerGetsNoKeyAndThePasteFails) {
  Display* viewer = XOpenDisplay(d->display().c_str());
  ASSERT_NE(viewer, nullptr);
  const Window w = XCreateSimpleWindow(viewer, DefaultRootWindow(viewer), 0, 0, 10, 10, 0, 0, 0);
  XSetWindowAttributes a{};
  a.override_redirect = True;
  XChangeWindowAttributes(viewer, w, CWOverrideRedirect, &a);
  XSelectInput(viewer, w, KeyPressMask | KeyReleaseMask);
  XMapWindow(viewer, w);
  XSync(viewer, False);
  ASSERT_TRUE(testing::eventually(
      [&] {
        return XGrabKeyboard(viewer, w, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
      },
      10s));
  XSync(viewer, False);
  // The keys the user types go to the viewer: take them away before the program's part starts.
  const auto drain = [&] {
    std::vector<unsigned> keys;
    XSync(viewer, False);
    while (XPending(viewer) > 0) {
      XEvent e{};
      XNextEvent(viewer, &e);
      if (e.type == KeyPress) keys.push_back(e.xkey.keycode);
    }
    return keys;
  };
  ASSERT_TRUE(long_recording(*d, speech_));
  ASSERT_TRUE(d->wait_recordings_ended(60s)) << d->log();
  ASSERT_TRUE(d->wait_log("Text generated but injection failed", 1, 20s)) << d->log();
  EXPECT_TRUE(d->wait_log("the keyboard is held by another client", 1, 10s)) << d->log();
  EXPECT_EQ(d->log_count("sending Escape"), 0u) << d->log();
  const std::set<unsigned> users = {testing::kRightAlt, testing::kSpace};
  for (unsigned k : drain()) EXPECT_TRUE(users.count(k)) << "the viewer read key " << k << " from the program";
  EXPECT_TRUE(texts().empty());
  EXPECT_TRUE(d->wait_log("History entry saved (id=1)", 1, 10s));
  XUngrabKeyboard(viewer, CurrentTime);
  XCloseDisplay(viewer);
}

INSTANTIATE_TEST_SUITE_P(DefaultBindings, WindowManagers,
                         ::testing::Values(WmCase{"openbox", XSession::WindowManager::Openbox},
                                           WmCase{"xfwm4", XSession::WindowManager::Xfwm4}),
                         [](const auto& info) { return info.param.name; });
// The program's own doing, whatever the window manager: one is enough.
INSTANTIATE_TEST_SUITE_P(DefaultBindings, GrabbedKeyboard,
                         ::testing::Values(WmCase{"openbox", XSession::WindowManager::Openbox}),
                         [](const auto& info) { return info.param.name; });

void send_key(Display* d, unsigned keycode, bool down) {
  XTestFakeKeyEvent(d, keycode, down ? True : False, CurrentTime);
  XSync(d, False);
}

// The keys of each round, as the user presses them.
enum class Round { Plain, Long, Command };
using Press = std::pair<unsigned, bool>;
std::vector<Press> keys_of(Round r) {
  using testing::kRightAlt;
  using testing::kSpace;
  switch (r) {
    case Round::Plain: return {{kRightAlt, true}, {kRightAlt, false}};
    case Round::Long:
      return {{kRightAlt, true}, {kSpace, true}, {kSpace, false}, {kRightAlt, false}, {kRightAlt, true}, {kRightAlt, false}};
    case Round::Command:
      return {{kRightAlt, true}, {kRightAlt, false}, {kRightAlt, true}, {kRightAlt, false}, {kRightAlt, true}, {kRightAlt, false}};
  }
  return {};
}

// The FocusOut events that the keys of each round cause in the window in front under the window
// manager alone, with no program running, in a fresh home. A menu the keys open stays open then;
// it is closed (Escape) before the next key.
struct KeysAlone {
  std::map<Round, std::vector<std::string>> outs;
  std::string error;
};
KeysAlone focus_outs_of_keys_alone(XSession::WindowManager wm) {
  KeysAlone out;
  testing::TempDirs home;
  auto x = XSession::start(out.error, XSession::Server::Hidden, wm);
  if (!x) return out;
  auto target = testing::Child::spawn({PASTE_TARGET, "--class", "PasteTarget", "--title", "notes"});
  const auto ready = target ? target->wait_line("ready ", 20s) : std::nullopt;
  if (!ready) return out.error = "the target window did not map", out;
  Display* d = XOpenDisplay(x->display().c_str());
  const Window target_xid = std::stoul(ready->substr(6));
  const auto is_active = [&] { return testing::active_window(x->display()) == target_xid; };
  if (!testing::eventually(is_active, 20s)) {
    XCloseDisplay(d);
    return out.error = "the target window did not get the focus", out;
  }
  testing::FocusWatch watch(x->display(), target_xid);
  const auto popups = testing::mapped_popups(x->display());
  const auto menu_up = [&] { return watch.grabbed() || testing::mapped_popups(x->display()) != popups; };
  for (Round r : {Round::Plain, Round::Long, Round::Command}) {
    auto& o = out.outs[r];
    watch.clear();
    for (auto [key, down] : keys_of(r)) {
      send_key(d, key, down);
      // Alt+Space: a window menu opens a moment after the key, or never.
      if (key == testing::kSpace && !down) (void)testing::eventually(menu_up, 1s);
      if (key == testing::kRightAlt && !down && menu_up()) {
        const auto before = watch.focus_outs();
        o.insert(o.end(), before.begin(), before.end());
        (void)testing::eventually(
            [&] {
              send_key(d, testing::kEscapeKey, true);
              send_key(d, testing::kEscapeKey, false);
              return testing::eventually([&] { return !menu_up(); }, 500ms);
            },
            10s);
        watch.clear();
      }
    }
    const auto rest = watch.focus_outs();
    o.insert(o.end(), rest.begin(), rest.end());
  }
  XCloseDisplay(d);
  return out;
}


// The FocusOut events of `seen` that `allowed` does not hold (each allowed one matches once).
std::vector<std::string> beyond(std::vector<std::string> seen, std::vector<std::string> allowed) {
  std::vector<std::string> extra;
  for (const auto& s : seen) {
    auto it = std::find(allowed.begin(), allowed.end(), s);
    if (it == allowed.end()) {
      extra.push_back(s);
    } else {
      allowed.erase(it);
    }
  }
  return extra;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out.empty() ? "none" : out;
}

class FocusUnderWindowManagers : public ::testing::TestWithParam<WmCase> {};

// A plain dictation, a long recording and a command round, one program start: from the trigger
// press to the paste the window in front gets no FocusOut that the keys alone do not cause,
// nothing else is ever active or focused (the island least of all), the text arrives once, no
// window menu stays open, and the next key the user types lands in the window.
TEST_P(FocusUnderWindowManagers, TheApplicationInFrontKeepsTheFocusThroughEveryRound) {
  const auto alone = focus_outs_of_keys_alone(GetParam().wm);
  ASSERT_TRUE(alone.error.empty()) << alone.error;
  std::string error;
  const auto speech = testing::speak(kSpoken, error);
  ASSERT_FALSE(speech.empty()) << error;
  E2eDesktop::Options options;
  options.window_manager = GetParam().wm;
  auto d = E2eDesktop::start({MARLUNE_BINARY, PASTE_TARGET}, options, error);
  ASSERT_TRUE(d) << error;
  d->service().on_ws(testing::FakeSpeechServer::answering(kSpoken));
  d->service().on_rewrite_events({"data: {\"type\":\"final\",\"text\":\"Hello world, this is a test.\"}\n"});
  d->service().on_command([](const testing::RecordedRequest&, testing::HttpReply& r) {
    r.reply(200, R"({"result":{"text":"A fast fox."},"resolved_intent":{"name":"rewrite"}})");
  });
  testing::FocusWatch watch(d->display(), d->target_window());
  const auto popups = testing::mapped_popups(d->display());
  std::size_t injected = 0;

  const auto round_ends = [&](Round r, const std::string& text) {
    SCOPED_TRACE(r == Round::Plain ? "plain dictation" : r == Round::Long ? "long recording" : "command round");
    ASSERT_TRUE(d->wait_log("Text injected successfully", ++injected, 60s)) << d->log();
    ASSERT_TRUE(d->target().wait_line("text " + text, 20s)) << "the text never arrived; " << d->log();
    const auto outs = watch.focus_outs();
    EXPECT_TRUE(beyond(outs, alone.outs.at(r)).empty())
        << "the window in front got " << joined(outs) << "; the keys alone cause " << joined(alone.outs.at(r));
    // The window manager's own menu may take the focus as it does with no program (fluxbox).
    const std::string ours = " pid " + std::to_string(d->program_pid());
    for (const auto& w : watch.elsewhere())
      EXPECT_FALSE(w.size() > ours.size() && w.compare(w.size() - ours.size(), ours.size(), ours) == 0)
          << "the program's window " << w << " was active or focused";
    d->chord({testing::kKeyE});
    EXPECT_TRUE(d->target().wait_line("text " + text + "e", 20s)) << "the next key went elsewhere";
  };

  ASSERT_TRUE(d->ask_target("clear", "selected"));
  watch.clear();
  ASSERT_TRUE(d->press_trigger()) << d->log();
  d->play(speech);
  d->play_silence(300ms);
  d->release_trigger();
  round_ends(Round::Plain, kPolished);

  ASSERT_TRUE(d->ask_target("clear", "selected"));
  watch.clear();
  ASSERT_TRUE(long_recording(*d, speech, [&] {
    // A menu the gesture opened goes soon after the release, long before the recording ends.
    EXPECT_TRUE(testing::eventually(
        [&] { return !watch.grabbed() && testing::mapped_popups(d->display()) == popups; }, 5s))
        << "a window menu stayed open";
  }));
  round_ends(Round::Long, kPolished);

  ASSERT_TRUE(d->ask_target("select The quick brown fox jumps.", "selected"));
  watch.clear();
  ASSERT_TRUE(d->double_tap_command()) << d->log();
  d->play(speech);
  d->play_silence(300ms);
  ASSERT_TRUE(d->stop_command()) << d->log();
  round_ends(Round::Command, "A fast fox.");
}

INSTANTIATE_TEST_SUITE_P(DefaultSettings, FocusUnderWindowManagers,
                         ::testing::Values(WmCase{"openbox", XSession::WindowManager::Openbox},
                                           WmCase{"xfwm4", XSession::WindowManager::Xfwm4},
                                           WmCase{"metacity", XSession::WindowManager::Metacity},
                                           WmCase{"mutter", XSession::WindowManager::Mutter},
                                           WmCase{"i3", XSession::WindowManager::I3},
                                           WmCase{"fluxbox", XSession::WindowManager::Fluxbox},
                                           WmCase{"icewm", XSession::WindowManager::Icewm}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace marlune
