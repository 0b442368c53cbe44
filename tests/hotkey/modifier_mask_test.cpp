#include "hotkey/modifier_mask.h"
#include "hotkey/menu_closer.h"

#include <chrono>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_clock.h"
#include "fakes/fake_key_synth.h"
#include "fakes/fake_keyboard_grab.h"
#include "hotkey/keys.h"
#include "support/log_capture.h"

namespace marlune::hotkey {
namespace {

using namespace std::chrono_literals;
using settings::CommandActivationMode;
using settings::TriggerKey;
using Events = std::vector<std::string>;

using namespace keys;

// Every modifier a user can choose as trigger or command key gets the mask at its press, once
// per press; other keys, lock keys and keys that are no gesture's get nothing.
TEST(ModifierMask, MasksThePressOfAModifierGestureKey) {
  struct Case {
    std::string_view name;
    TriggerKey trigger;
    std::optional<CommandActivationMode> command;  // none: command mode off
    std::vector<platform::KeyEvent> events;
    Events sent;
  };
  const Events mask = {"+Mask", "-Mask"};
  const Case cases[] = {
      {"Right Alt tapped", TriggerKey::AltRight, CommandActivationMode::DoubleTap, {key(kAltR, true), key(kAltR, false)}, mask},
      {"AltGr on layouts where Right Alt is level 3", TriggerKey::AltRight, std::nullopt, {key(kLevel3, true)}, mask},
      {"a double tap is two masked taps", TriggerKey::AltRight, CommandActivationMode::DoubleTap,
       {key(kAltR, true), key(kAltR, false), key(kAltR, true), key(kAltR, false)}, {"+Mask", "-Mask", "+Mask", "-Mask"}},
      {"key repeat is not masked again", TriggerKey::AltRight, std::nullopt,
       {key(kAltR, true), key(kAltR, true), key(kAltR, true)}, mask},
      {"either Alt for AltAny", TriggerKey::AltAny, std::nullopt, {key(kAltL, true), key(kAltL, false)}, mask},
      {"Super as trigger", TriggerKey::MetaLeft, std::nullopt, {key(kSuperL, true)}, mask},
      {"Control as trigger", TriggerKey::ControlRight, std::nullopt, {key(kControlR, true)}, mask},
      {"Shift as trigger", TriggerKey::ShiftLeft, std::nullopt, {key(kShiftL, true)}, mask},
      {"Super as the dedicated command key", TriggerKey::AltRight, CommandActivationMode::DedicatedKey,
       {key(kSuperL, true), key(kSuperL, false)}, mask},
      {"Super while the command key is not in use", TriggerKey::AltRight, CommandActivationMode::DoubleTap,
       {key(kSuperL, true)}, {}},
      {"a modifier that is no gesture key", TriggerKey::AltRight, std::nullopt, {key(kShiftL, true)}, {}},
      {"Caps Lock toggles whatever comes", TriggerKey::CapsLock, std::nullopt, {key(kCapsLock, true)}, {}},
      {"a function key is no lone modifier", TriggerKey::F5, std::nullopt, {key(kF5, true)}, {}},
      {"Space and letters", TriggerKey::AltRight, std::nullopt, {key(kSpace, true), key(kLetterA, true)}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings::Settings s;
    s.hotkey_trigger = c.trigger;
    s.command_mode_enabled = c.command.has_value();
    s.command_activation = c.command.value_or(CommandActivationMode::DoubleTap);
    s.command_key = TriggerKey::MetaLeft;
    auto keys = std::make_shared<testing::FakeKeySynth>();
    ModifierMask mask_key(SharedHotkeyConfig::from_settings(s), keys);
    for (const auto& e : c.events) mask_key.on_event(e);
    EXPECT_EQ(keys->recorded(), c.sent);
  }
}

// A client that holds the keyboard would read the mask itself.
TEST(ModifierMask, SendsNothingWhileAnotherClientHoldsTheKeyboard) {
  settings::Settings s;
  auto keys = std::make_shared<testing::FakeKeySynth>();
  auto grab = std::make_shared<testing::FakeKeyboardGrab>();
  grab->take();
  ModifierMask mask_key(SharedHotkeyConfig::from_settings(s), keys, {}, grab);
  mask_key.on_event(key(kAltR, true));
  mask_key.on_event(key(kAltR, false));
  EXPECT_TRUE(keys->recorded().empty());
  grab->held = false;
  mask_key.on_event(key(kAltR, true));
  EXPECT_EQ(keys->recorded(), (Events{"+Mask", "-Mask"}));
}

TEST(ModifierMask, AFailedMaskIsLoggedAndTheNextPressTriesAgain) {
  testing::LogCapture logs;
  settings::Settings s;
  auto keys = std::make_shared<testing::FakeKeySynth>();
  keys->fail_at = 0;
  ModifierMask mask_key(SharedHotkeyConfig::from_settings(s), keys);
  mask_key.on_event(key(kAltR, true));
  mask_key.on_event(key(kAltR, false));
  mask_key.on_event(key(kAltR, true));
  EXPECT_TRUE(logs.contains("Could not mask Alt_R: BadValue"));
  EXPECT_EQ(keys->recorded(), (Events{"+Mask", "-Mask"}));
}

// A terminal in front gets no mask: some write Alt plus the mask key to the program inside.
TEST(ModifierMask, ATerminalInFrontGetsNoMask) {
  settings::Settings s;
  auto keys = std::make_shared<testing::FakeKeySynth>();
  bool terminal = true;
  int asked = 0;
  ModifierMask mask_key(SharedHotkeyConfig::from_settings(s), keys, [&] {
    ++asked;
    return terminal;
  });
  mask_key.on_event(key(kAltR, true));
  mask_key.on_event(key(kAltR, false));
  EXPECT_TRUE(keys->recorded().empty());
  terminal = false;
  mask_key.on_event(key(kAltR, true));
  EXPECT_EQ(keys->recorded(), (Events{"+Mask", "-Mask"}));
  mask_key.on_event(key(kShiftL, true));  // no gesture key: the window is not asked about
  EXPECT_EQ(asked, 2);
}

struct MenuCloserTest : ::testing::Test {
  testing::FakeClock clock;
  std::shared_ptr<testing::FakeKeyboardGrab> grab = std::make_shared<testing::FakeKeyboardGrab>();
  std::shared_ptr<testing::FakeKeySynth> keys = std::make_shared<testing::FakeKeySynth>();
  testing::LogCapture logs;

  // Lets the watch make `n` more checks: each time it waits for its next one, the clock moves
  // on by exactly that wait.
  void run_checks(MenuCloser&, int n) {
    for (int i = 0; i < n; ++i) {
      const int before = grab->checks();
      ASSERT_TRUE(waits_for_clock()) << "the watch stopped checking";
      clock.advance(MenuCloser::kCheckEvery);
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (grab->checks() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
      ASSERT_GT(grab->checks(), before) << "the watch stopped checking";
    }
  }
  // Right Alt+Space, recognised as a long recording while Space is down, then both keys up.
  static void long_record_chord(MenuCloser& closer) {
    closer.on_event(key(kAltR, true));
    closer.on_event(key(kSpace, true));
    closer.arm();
    closer.on_event(key(kSpace, false));
    closer.on_event(key(kAltR, false));
  }
  bool waits_for_clock() {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (clock.waiters() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return clock.waiters() > 0;
  }
};

// The window menu opens on the chord and holds the keyboard; while a key of the chord is down the
// grab may be the binding's own and the menu would read Alt+Escape, so the Escape waits for every key
// to be up. One Escape closes it, and nothing more is sent.
TEST_F(MenuCloserTest, ClosesAMenuThatHoldsTheKeyboardOnceTheKeysAreUp) {
  keys->on_press = [this](platform::Key k) {
    if (k == platform::Key::Escape) grab->held = false;
  };
  MenuCloser closer(grab, keys, clock);
  closer.on_event(key(kAltR, true));
  closer.on_event(key(kSpace, true));
  grab->take();
  closer.arm();
  run_checks(closer, 3);
  EXPECT_TRUE(keys->recorded().empty());
  closer.on_event(key(kSpace, false));
  run_checks(closer, 2);
  EXPECT_TRUE(keys->recorded().empty());
  closer.on_event(key(kAltR, false));
  run_checks(closer, 4);
  EXPECT_EQ(keys->recorded(), (Events{"+Escape", "-Escape"}));
  EXPECT_TRUE(logs.contains("Long record: another client holds the keyboard"));
  EXPECT_TRUE(logs.contains("Long record: the keyboard is free again"));
}

TEST_F(MenuCloserTest, AFreeKeyboardGetsNothingAndAStubbornGrabAtMostAFewEscapes) {
  MenuCloser closer(grab, keys, clock);
  closer.arm();
  run_checks(closer, 5);
  EXPECT_TRUE(keys->recorded().empty());

  grab->take();
  run_checks(closer, MenuCloser::kMaxEscapes + 5);
  EXPECT_EQ(keys->recorded().size(), 2u * MenuCloser::kMaxEscapes);
}

// A viewer, a locker or a prompt that holds the keyboard when the gesture begins reads no key of
// the program's; a menu that the gesture opens after it (its grab begins later) is closed.
TEST_F(MenuCloserTest, AGrabHeldBeforeTheGesturesFirstKeyGetsNoEscape) {
  grab->take();
  MenuCloser closer(grab, keys, clock);
  long_record_chord(closer);
  run_checks(closer, MenuCloser::kMaxEscapes + 3);
  EXPECT_TRUE(keys->recorded().empty());
  EXPECT_FALSE(logs.contains("sending Escape"));

  // Let go and taken again: a grab of its own, after the gesture began.
  grab->held = false;
  run_checks(closer, 1);
  grab->take();
  run_checks(closer, 1);
  // A check counts as it starts: its Escape follows.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (keys->recorded().size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(keys->recorded(), (Events{"+Escape", "-Escape"}));
}

// A busy listener hears of the first key only once the binding of the chord has taken the
// keyboard: the server's order of events says the grab came after the key.
TEST_F(MenuCloserTest, AMenuTheChordOpenedBeforeTheListenerHeardItIsStillClosed) {
  grab->began_before_keys = grab->began.load();
  grab->take();
  keys->on_press = [this](platform::Key k) {
    if (k == platform::Key::Escape) grab->held = false;
  };
  MenuCloser closer(grab, keys, clock);
  long_record_chord(closer);
  run_checks(closer, 3);
  EXPECT_EQ(keys->recorded(), (Events{"+Escape", "-Escape"}));
}

TEST_F(MenuCloserTest, TheWatchEndsAfterItsTimeAndOnlyAnotherLongRecordStartsIt) {
  MenuCloser closer(grab, keys, clock);
  grab->take();
  closer.arm();
  run_checks(closer, 1);
  const auto sent = keys->recorded().size();
  // Past the watch, the checks stop: a menu the user opens later is the user's.
  ASSERT_TRUE(waits_for_clock());
  const int checks = grab->checks();
  clock.advance(MenuCloser::kWatch);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (clock.waiters() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(clock.waiters(), 0) << "the watch goes on";
  EXPECT_EQ(grab->checks(), checks);
  closer.arm();
  run_checks(closer, 1);
  EXPECT_GT(keys->recorded().size(), sent);
}

}  // namespace
}  // namespace marlune::hotkey
