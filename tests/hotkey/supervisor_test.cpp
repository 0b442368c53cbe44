/*
 * Tests the threads around the gesture rules: the supervisor that restarts a key listener when it
 * ends, and the hotkey thread that waits for permission and passes events to the dispatcher. A
 * factory hands out fake listeners, numbered from 0, into which the tests deliver keys or which
 * they end. Delays and polls run on a fake clock that the tests move, while real time only bounds
 * how long they wait for another thread. Most tests therefore wait for a listener to run before
 * they deliver to it.
 */
#include "hotkey/supervisor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_clock.h"
#include "fakes/fake_key_listener.h"
#include "fakes/fake_key_synth.h"
#include "hotkey/fake_hotkey_services.h"
#include "hotkey/hotkey_thread.h"
#include "hotkey/keys.h"
#include "support/log_capture.h"

namespace marlune::hotkey {
namespace {

using namespace std::chrono_literals;
using testing::FakeKeyListenerFactory;

using namespace keys;

// Waits up to 5 s of real time for `done`.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look, so a condition that came true during the final sleep still counts.
  return done();
}

// Moves the clock in small steps instead of one jump, because a thread that starts its wait after
// a jump would not profit from it. The condition is looked at before each step, so a counter such
// as ++n > 10 ends the loop on the eleventh look, after ten steps.
bool pump_clock(testing::FakeClock& clock, Clock::duration step, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    clock.advance(step);
    std::this_thread::sleep_for(2ms);
  }
  return done();
}


struct SupervisorFixture : ::testing::Test {
  testing::FakeClock clock;
  testing::LogCapture logs;
  FakeKeyListenerFactory listeners;
  // Atomic because the permission callback reads it while the test changes it.
  std::atomic<bool> trusted{true};
  settings::Settings settings;
  std::shared_ptr<SharedHotkeyConfig> config;
  // Must stay the last member: members are destroyed in reverse order, so the listener goes first,
  // while the clock, the factory and the flag that it was given still exist.
  HotkeyListener hotkeys;

  void start() {
    // Without command mode a trigger press is plain press-to-talk, and the start message asserted
    // below lists just that and the long record.
    settings.command_mode_enabled = false;
    config = SharedHotkeyConfig::from_settings(settings);
    hotkeys.start({listeners.factory(), config, [this] { return trusted.load(); }, [] { return true; }, &clock});
    ASSERT_TRUE(listeners.wait_running(0));
  }
  // Moves the clock on by `step` every 2 ms of real time until `done` holds (at most 5 s).
  bool pump(Clock::duration step, const std::function<bool()>& done) { return pump_clock(clock, step, done); }
  // Empty if no event comes in time, which makes a comparison with an expected event fail.
  std::optional<HotkeyEvent> next_event() { return hotkeys.take_for(2000ms); }
};

TEST_F(SupervisorFixture, RestartsAnEndedListenerAfterTwoSecondsWithAFreshState) {
  start();
  EXPECT_TRUE(logs.contains("Hotkey listener started (hold Right Option (⌥) = press-to-talk | "
                            "Right Option (⌥)+Space = long record)"));
  auto first = listeners.at(0);
  // Leaves the trigger held, so the first listener ends in the middle of a gesture.
  ASSERT_TRUE(FakeKeyListenerFactory::deliver(*first, key(kAltR, true)));
  EXPECT_EQ(next_event(), HotkeyEvent::StartRecording);

  FakeKeyListenerFactory::end(*first, "tap gone");
  ASSERT_TRUE(eventually([&] { return logs.contains("Keyboard listener ended with an error: tap gone"); }));
  // The restart is due after 2 s, which takes at least four of these steps.
  ASSERT_TRUE(pump(500ms, [&] { return listeners.count() == 2; }));
  ASSERT_TRUE(listeners.wait_running(1));
  EXPECT_TRUE(logs.contains("Keyboard listener thread exited, restarting in 2s"));
  EXPECT_TRUE(logs.contains("Restarting hotkey listener..."));

  // The new state starts idle: the held trigger is forgotten and its release does nothing.
  auto second = listeners.at(1);
  ASSERT_TRUE(FakeKeyListenerFactory::deliver(*second, key(kAltR, false)));
  ASSERT_TRUE(FakeKeyListenerFactory::deliver(*second, key(kAltR, true)));
  // Events come out in order, so anything sent for the stray release would be read here first, in
  // place of the start.
  EXPECT_EQ(next_event(), HotkeyEvent::StartRecording);
  // A listener that has ended takes no more keys, so late input from it cannot disturb the new
  // gesture state.
  EXPECT_FALSE(FakeKeyListenerFactory::deliver(*first, key(kAltR, false)));
}

// An idle desktop sends nothing for minutes; the listener is still good and is kept.
TEST_F(SupervisorFixture, KeepsAListenerThatIsOnlyQuiet) {
  start();
  // Ten idle minutes in 5 s steps: the supervisor looks at the listener about 120 times.
  int steps = 0;
  // Ends on the 121st look, after 120 steps of 5 s, which is 600 s on the fake clock but well
  // under a second of sleeping.
  pump(5s, [&] { return ++steps > 120; });
  EXPECT_EQ(listeners.count(), 1u);
  EXPECT_FALSE(listeners.at(0)->stop_called);
  EXPECT_FALSE(logs.contains("No input event for"));
  EXPECT_FALSE(logs.contains("Restarting hotkey listener..."));
  // And it still delivers.
  ASSERT_TRUE(FakeKeyListenerFactory::deliver(*listeners.at(0), key(kAltR, true)));
  EXPECT_EQ(next_event(), HotkeyEvent::StartRecording);
}

TEST_F(SupervisorFixture, WaitsForTheLostPermissionBeforeRestarting) {
  start();
  // Withdrawn before the listener ends, so the supervisor already finds the permission gone when
  // it comes to restart.
  trusted = false;
  FakeKeyListenerFactory::end(*listeners.at(0), std::nullopt);
  ASSERT_TRUE(eventually([&] { return logs.contains("Keyboard listener ended normally, which is unexpected"); }));
  ASSERT_TRUE(pump(1s, [&] { return logs.contains("Accessibility permission lost, waiting for re-grant..."); }));
  // Twenty more seconds pass, far beyond the 2 s restart delay, so the single listener counted
  // next shows that the permission is what holds the restart back.
  pump(1s, [n = 0]() mutable { return ++n > 20; });
  EXPECT_EQ(listeners.count(), 1u);
  trusted = true;
  ASSERT_TRUE(pump(1s, [&] { return listeners.count() == 2; }));
  ASSERT_TRUE(listeners.wait_running(1));
  EXPECT_TRUE(logs.contains("Accessibility permission re-granted, restarting listener."));
}

// A tap can be released before the gesture has been handled: the mask key goes out before the
// press reaches the dispatcher, while the trigger is surely still down.
TEST_F(SupervisorFixture, MasksThePressBeforeTheGestureIsQueued) {
  // Sets up by hand instead of calling start(), which passes no key synth.
  settings.command_mode_enabled = false;
  config = SharedHotkeyConfig::from_settings(settings);
  auto keys = std::make_shared<testing::FakeKeySynth>();
  std::optional<HotkeyEvent> queued_at_mask;
  // Runs at the moment the mask key is pressed and takes whatever event is queued by then, without
  // waiting. If the gesture came first, its event would land here and be missing from next_event()
  // below.
  keys->on_press = [&](platform::Key) { queued_at_mask = hotkeys.take_for(0ms); };
  hotkeys.start({listeners.factory(), config, [] { return true; }, [] { return true; }, &clock, keys});
  ASSERT_TRUE(listeners.wait_running(0));
  ASSERT_TRUE(FakeKeyListenerFactory::deliver(*listeners.at(0), key(kAltR, true)));
  EXPECT_EQ(next_event(), HotkeyEvent::StartRecording);
  const auto mask = platform::key_name(platform::Key::Mask);
  EXPECT_EQ(keys->recorded(), (std::vector<std::string>{fmt::format("+{}", mask), fmt::format("-{}", mask)}));
  // Empty is also the starting value; the recorded mask press checked above is what shows that the
  // hook had its chance to run.
  EXPECT_EQ(queued_at_mask, std::nullopt);
}

TEST(HotkeyThread, WaitsForThePermissionThenDispatchesListenerEvents) {
  testing::FakeClock clock;
  testing::LogCapture logs;
  FakeKeyListenerFactory listeners;
  std::atomic<bool> trusted{false};
  auto services = std::make_shared<testing::FakeHotkeyServices>();
  // Created after the clock, the factory and the flag it refers to, so it is destroyed before
  // them.
  HotkeyThread thread({services, SharedHotkeyConfig::from_settings(settings::Settings{}), listeners.factory(),
                       [&] { return trusted.load(); }, &clock});

  ASSERT_TRUE(eventually([&] { return logs.contains("Waiting for accessibility permission..."); }));
  // Ten polls' worth of seconds without permission must create no listener.
  pump_clock(clock, 1s, [n = 0]() mutable { return ++n > 10; });
  EXPECT_EQ(listeners.count(), 0u);
  trusted = true;
  ASSERT_TRUE(pump_clock(clock, 1s, [&] { return listeners.count() == 1; }));
  ASSERT_TRUE(listeners.wait_running(0));
  EXPECT_TRUE(logs.contains("Accessibility permission granted! Starting hotkey listener."));
  EXPECT_TRUE(services->has("emit permission-granted"));

  ASSERT_TRUE(FakeKeyListenerFactory::deliver(*listeners.at(0), key(kAltR, true)));
  // The dispatcher runs on the hotkey thread, so its action has to be waited for. The start is
  // expected without its display.
  EXPECT_TRUE(eventually([&] { return services->has("do_start_recording false"); }));
}

TEST(HotkeyThread, DispatchesQueuedEventsInOrderWithAPauseAfterEach) {
  testing::FakeClock clock;
  FakeKeyListenerFactory listeners;
  auto services = std::make_shared<testing::FakeHotkeyServices>();
  HotkeyThread thread({services, SharedHotkeyConfig::from_settings(settings::Settings{}), listeners.factory(),
                       [] { return true; }, &clock});
  ASSERT_TRUE(listeners.wait_running(0));
  ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }));  // the supervisor's check
  auto escapes = [&] {
    // A single copy is needed here: the begin and end iterators must come from the same list.
    auto a = services->actions();
    return std::count(a.begin(), a.end(), "hide_island");
  };
  // Two events queue at once: the first is dispatched, then the thread pauses 10 ms on the clock.
  ASSERT_TRUE(FakeKeyListenerFactory::deliver(*listeners.at(0), key(kEscape, true)));
  ASSERT_TRUE(FakeKeyListenerFactory::deliver(*listeners.at(0), key(kEscape, true)));
  // Two waiters mean the supervisor's check and the pause after the first event. Since the clock
  // stands still, the second event cannot be dispatched yet.
  ASSERT_TRUE(eventually([&] { return escapes() == 1 && clock.waiters() == 2; }));
  EXPECT_EQ(escapes(), 1);
  clock.advance(10ms);
  // The 10 ms end the first pause; the second event is dispatched and its own pause brings the
  // waiters back to two.
  ASSERT_TRUE(eventually([&] { return escapes() == 2 && clock.waiters() == 2; }));
  // Then it blocks on the channel: the clock holds only the supervisor again.
  clock.advance(10ms);
  EXPECT_TRUE(eventually([&] { return clock.waiters() == 1; }));
  EXPECT_EQ(escapes(), 2);
}

TEST(HotkeyThread, SaysNothingWhenThePermissionIsThere) {
  testing::LogCapture logs;
  FakeKeyListenerFactory listeners;
  auto services = std::make_shared<testing::FakeHotkeyServices>();
  {
    // The inner block destroys the thread before the checks, so anything it logs or does while
    // shutting down would be seen too.
    HotkeyThread thread({services, SharedHotkeyConfig::from_settings(settings::Settings{}), listeners.factory(),
                         [] { return true; }, nullptr});
    ASSERT_TRUE(listeners.wait_running(0));
  }
  EXPECT_FALSE(logs.contains("accessibility permission"));
  // An empty list also rules out the permission-granted event, which belongs to a start that had
  // to wait.
  EXPECT_TRUE(services->actions().empty());
}

}  // namespace
}  // namespace marlune::hotkey
