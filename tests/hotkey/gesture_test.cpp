/*
 * Plays scripted key sequences into a GestureMachine on a fake clock and compares the events it
 * sends and the log lines it writes. A table holds the sequences; for each one the first test
 * builds a new clock, config, channel and machine, so no gesture state passes from one case to the
 * next. Each step moves the clock to its time, acts, then reads the channel before the next step
 * runs. The second test checks which keys the log names when they interrupt a held trigger.
 */
#include "hotkey/gesture.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/fake_clock.h"
#include "hotkey/keys.h"
#include "support/log_capture.h"

namespace marlune::hotkey {
namespace {

using namespace std::chrono_literals;
using settings::CommandActivationMode;
using settings::TriggerKey;
using E = HotkeyEvent;

using namespace keys;

// Wait gives the machine no input at all; only the clock moves, so an event expected there has to
// come from the machine's own timer.
enum class Op { Down, Up, Move, Wait, SetTrigger };

// One input with all that it must cause. The events must match exactly, so an empty list demands
// silence; the log texts are fragments that must appear, and an empty list checks nothing about
// the log.
struct Step {
  // Counted from the start of the case, not from the step before, and kept finer than milliseconds
  // so that limits can be tested from just below.
  Clock::duration at;
  Op op;
  std::uint32_t keysym = 0;  // the key, or the new TriggerKey for SetTrigger
  std::vector<E> events = {};
  std::vector<std::string_view> logs = {};
};

struct Case {
  std::string_view name;
  bool command_mode = false;
  CommandActivationMode activation = CommandActivationMode::DoubleTap;
  TriggerKey command_key = TriggerKey::MetaLeft;
  // What the machine is told whenever it asks if a recording runs. It stays fixed for the case and
  // does not follow the events, so a case can keep it true even after a cancel.
  bool recording_active = true;
  std::vector<Step> steps;
};

// Leaving out the events states that this press sends none; it does not skip the check.
Step down(Clock::duration at, std::uint32_t k, std::vector<E> ev = {}, std::vector<std::string_view> logs = {}) {
  return {at, Op::Down, k, std::move(ev), std::move(logs)};
}
Step up(Clock::duration at, std::uint32_t k, std::vector<E> ev = {}, std::vector<std::string_view> logs = {}) {
  return {at, Op::Up, k, std::move(ev), std::move(logs)};
}

// The cases sit on both sides of the time limits, and their times show where each limit is counted
// from. Debounce runs from the last action, not the last press: after a cancel at 100 ms, a press
// at 399 ms (299 later) is dropped and one at 400 ms (300 later) starts. Holds are cut to whole
// milliseconds: 149.999 ms counts as 149 and cancels, 150 stops. The long-record window works
// alike: after a release at 100 ms, Space at 499.999 ms is 399 whole milliseconds later and
// upgrades, while at 500 ms it is 400 and does nothing.
const std::vector<Case>& cases() {
  // With double tap on, the second press is not debounced: a tap released at 100 ms and pressed
  // again at 300 ms is only 200 ms after the cancel, yet enters command mode. At 450 ms, 350 after
  // the release, the same press is an ordinary start. Changing either limit means checking it
  // against the other.
  static const std::vector<Case> c = {
      {.name = "a hold of exactly 150 ms stops",
       .steps = {down(0ms, kAltR, {E::StartRecording}, {"Right Option (⌥) pressed: starting recording (press-to-talk)"}),
                 up(150ms, kAltR, {E::StopRecording}, {"Right Option (⌥) released after 150ms: stopping press-to-talk"})}},
      {.name = "a hold just under 150 ms cancels",
       .steps = {down(0ms, kAltR, {E::StartRecording}),
                 up(149999us, kAltR, {E::CancelRecording}, {"released after 149ms (too short): cancelling"})}},
      {.name = "a press 299 ms after the last action is debounced, one at 300 ms starts",
       .steps = {down(0ms, kAltR, {E::StartRecording}), up(100ms, kAltR, {E::CancelRecording}),
                 down(399ms, kAltR, {}, {"Trigger press debounced"}), up(400ms, kAltR),
                 down(400ms, kAltR, {E::StartRecording})}},
      {.name = "key repeat of the trigger changes nothing",
       .steps = {down(0ms, kAltR, {E::StartRecording}), down(50ms, kAltR), down(100ms, kAltR),
                 up(200ms, kAltR, {E::StopRecording}, {"released after 200ms"}), up(210ms, kAltR)}},
      {.name = "double tap enters command mode and the next press stops it",
       .command_mode = true,
       .steps = {down(0ms, kAltR, {E::StartRecording}, {"Right Option (⌥) pressed: starting recording (deferred show)"}),
                 up(100ms, kAltR, {E::CancelRecording},
                    {"released after 100ms (short, deferred): silent cancel, awaiting double-tap"}),
                 down(300ms, kAltR, {E::StartCommandRecording}, {"Right Option (⌥) double-tap: entering command mode"}),
                 up(400ms, kAltR, {}, {"released after 100ms in command mode (toggle armed, recording continues)"}),
                 down(900ms, kAltR, {E::StopCommandRecording}, {"pressed: stopping command recording (toggle)"}),
                 up(950ms, kAltR)}},
      {.name = "a second press 350 ms after the tap is an ordinary press",
       .command_mode = true,
       .steps = {down(0ms, kAltR, {E::StartRecording}), up(100ms, kAltR, {E::CancelRecording}),
                 down(450ms, kAltR, {E::StartRecording}, {"(deferred show)"})}},
      {.name = "a deferred display is confirmed by the timer 160 ms after the press",
       .command_mode = true,
       .steps = {down(0ms, kAltR, {E::StartRecording}), {159ms, Op::Wait},
                 {160ms, Op::Wait, 0, {E::RecordingConfirmed}, {"Deferred show: trigger held >150ms, confirming recording"}},
                 up(400ms, kAltR, {E::StopRecording}, {"released after 400ms: stopping press-to-talk"})}},
      {.name = "a mouse move 150 ms after the press confirms at once",
       .command_mode = true,
       .steps = {down(0ms, kAltR, {E::StartRecording}), {150ms, Op::Move, 0, {E::RecordingConfirmed}},
                 up(300ms, kAltR, {E::StopRecording})}},
      {.name = "another key during a deferred recording cancels it without naming a letter",
       .command_mode = true,
       .steps = {down(0ms, kAltR, {E::StartRecording}),
                 down(100ms, kLetterA, {E::CancelRecording}, {"Right Option (⌥)+another key: cancelling deferred recording"}),
                 up(200ms, kAltR)}},
      {.name = "another key while holding the trigger cancels; modifiers are named",
       .steps = {down(0ms, kAltR, {E::StartRecording}),
                 down(100ms, kControlL, {E::CancelRecording}, {"Right Option (⌥)+Control_L: cancelling recording"}),
                 up(200ms, kAltR), down(250ms, kLetterA)}},
      {.name = "long record: the trigger release goes on, the next press stops",
       .steps = {down(0ms, kAltR, {E::StartRecording}),
                 down(200ms, kSpace, {E::LongRecordStarted}, {"Right Option (⌥)+Space: upgrading to long-record mode"}),
                 up(250ms, kSpace), up(300ms, kAltR, {}, {"Right Option (⌥) released during long-record: no action"}),
                 down(5000ms, kAltR, {E::StopRecording}, {"Right Option (⌥) pressed during long-record: stopping"}),
                 up(5100ms, kAltR)}},
      {.name = "the long-record key just after a short tap upgrades while a recording runs",
       .steps = {down(0ms, kAltR, {E::StartRecording}), up(100ms, kAltR, {E::CancelRecording}),
                 down(499999us, kSpace, {E::LongRecordStarted}), down(2000ms, kAltR, {E::StopRecording})}},
      {.name = "the long-record window closes at 400 whole milliseconds",
       .steps = {down(0ms, kAltR, {E::StartRecording}), up(100ms, kAltR, {E::CancelRecording}), down(500ms, kSpace)}},
      {.name = "after a long record with nothing recording the next press starts a dictation",
       .recording_active = false,
       .steps = {down(0ms, kAltR, {E::StartRecording}), up(200ms, kAltR, {E::StopRecording}),
                 down(300ms, kSpace, {E::LongRecordStarted}),
                 down(1000ms, kAltR, {E::StartRecording}, {"with nothing recording: treating as a new press"}),
                 up(1200ms, kAltR, {E::StopRecording})}},
      {.name = "Escape while idle only reports",
       .steps = {down(0ms, kEscape, {E::EscapeCancel}), down(10ms, kAltR, {E::StartRecording})}},
      {.name = "Escape during a recording resets the gesture",
       .steps = {down(0ms, kAltR, {E::StartRecording}),
                 down(50ms, kEscape, {E::EscapeCancel}, {"ESC pressed: cancelling active recording/command state"}),
                 up(100ms, kAltR), down(400ms, kAltR, {E::StartRecording})}},
      {.name = "a command key equal to the trigger follows the trigger rules",
       .command_mode = true, .activation = CommandActivationMode::DedicatedKey, .command_key = TriggerKey::AltRight,
       .steps = {down(0ms, kAltR, {E::StartRecording}), up(300ms, kAltR, {E::StopRecording})}},
      {.name = "dedicated key: a trigger press during the command stops it on release",
       .command_mode = true, .activation = CommandActivationMode::DedicatedKey,
       .steps = {down(0ms, kSuperL, {E::StartCommandRecording}, {"Command key pressed: starting command recording"}),
                 down(100ms, kAltR, {E::StartRecording}),
                 up(300ms, kAltR, {E::StopCommandRecording}, {"Right Option (⌥) released after 200ms: stopping command recording"}),
                 up(400ms, kSuperL)}},
      {.name = "dedicated key: a short trigger hold during the command cancels it",
       .command_mode = true, .activation = CommandActivationMode::DedicatedKey,
       .steps = {down(0ms, kSuperL, {E::StartCommandRecording}), down(100ms, kAltR, {E::StartRecording}),
                 up(200ms, kAltR, {E::CancelCommandRecording}, {"released after 100ms in command mode (too short): cancelling"})}},
      {.name = "dedicated key: 250 ms stops, and a press 200 ms later starts nothing",
       .command_mode = true, .activation = CommandActivationMode::DedicatedKey,
       .steps = {down(0ms, kSuperL, {E::StartCommandRecording}),
                 up(250ms, kSuperL, {E::StopCommandRecording}, {"Command key released after 250ms: stopping command recording"}),
                 down(450ms, kSuperL), up(500ms, kSuperL)}},
      {.name = "dedicated key: under 250 ms cancels",
       .command_mode = true, .activation = CommandActivationMode::DedicatedKey,
       .steps = {down(0ms, kSuperL, {E::StartCommandRecording}),
                 up(249ms, kSuperL, {E::CancelCommandRecording}, {"Command key released after 249ms (too short): cancelling"})}},
      {.name = "dedicated key: another key cancels the command",
       .command_mode = true, .activation = CommandActivationMode::DedicatedKey,
       .steps = {down(0ms, kSuperL, {E::StartCommandRecording}),
                 down(100ms, kLetterA, {E::CancelCommandRecording}, {"Command key + other key: cancelling command recording"}),
                 up(300ms, kSuperL)}},
      {.name = "the command key is an ordinary key when command mode is off",
       .activation = CommandActivationMode::DedicatedKey,
       .steps = {down(0ms, kAltR, {E::StartRecording}), down(100ms, kSuperL, {E::CancelRecording})}},
      {.name = "the trigger changed while the old one is held",
       .steps = {down(0ms, kAltR, {E::StartRecording}),
                 {50ms, Op::SetTrigger, static_cast<std::uint32_t>(TriggerKey::ControlRight)}, up(100ms, kAltR),
                 down(200ms, kControlR),
                 up(300ms, kControlR, {E::StopRecording}, {"Right Ctrl released after 300ms: stopping press-to-talk"})}},
  };
  return c;
}

TEST(GestureRules, KeySequencesGiveTheirEventsAndLogLines) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    testing::FakeClock clock;
    testing::LogCapture logs;
    settings::Settings s;
    s.command_mode_enabled = c.command_mode;
    s.command_activation = c.activation;
    s.command_key = c.command_key;
    auto config = SharedHotkeyConfig::from_settings(s);
    auto [tx, rx] = make_channel<HotkeyEvent>();
    // Declared before the machine because the machine's callback holds a reference to it and must
    // not outlive it.
    const bool recording = c.recording_active;
    GestureMachine machine(config, tx, clock, [&] { return recording; });
    // Step times are added to this reading, so the cases do not depend on where the fake clock
    // starts.
    const auto base = clock.now();

    for (const auto& step : c.steps) {
      // Fractional milliseconds keep close steps apart in a failure message: 149999us shows as
      // 149.999, not 149.
      SCOPED_TRACE(fmt::format("{} ms", std::chrono::duration<double, std::milli>(step.at).count()));
      // Cleared before the clock moves, because the move itself can make the timer log. A text
      // found below therefore belongs to this step and not to an earlier one.
      logs.clear();
      // Set before the event is handed over, so that the machine sees the step's own time when it
      // measures a hold or a gap.
      clock.set(base + step.at);
      platform::KeyEvent e;
      switch (step.op) {
        case Op::Down:
        case Op::Up:
          e.kind = platform::KeyEvent::Kind::Key;
          e.keysym = step.keysym;
          e.pressed = step.op == Op::Down;
          machine.handle_event(e);
          break;
        case Op::Move:
          e.kind = platform::KeyEvent::Kind::Motion;
          machine.handle_event(e);
          break;
        // Changes the config that the running machine shares, without telling the machine. In the
        // case that uses it, Right Alt goes down at 0 ms and the trigger becomes Right Ctrl at 50
        // ms. The old key's release at 100 ms then sends nothing, the new key's press at 200 ms
        // starts nothing new, and its release at 300 ms stops the recording with a hold of 300 ms,
        // counted from the first press.
        case Op::SetTrigger: config->trigger_key.set(static_cast<TriggerKey>(step.keysym)); break;
        case Op::Wait: break;
      }
      std::vector<E> got;
      // Waits in real time, since a timer's event may arrive a little after the clock was set. The
      // first one that fails to come ends the loop, so a failing step costs one 2 s wait and not
      // one for each event.
      for (std::size_t i = 0; i < step.events.size(); ++i) {
        E ev{};
        if (rx.recv_for(2s, ev) != RecvStatus::Item) break;
        got.push_back(ev);
      }
      E extra{};
      // Catches an event too many that is already queued. It does not wait, so quiet steps cost no
      // time; anything found makes the comparison below fail.
      if (rx.try_recv(extra) == RecvStatus::Item) got.push_back(extra);
      EXPECT_EQ(got, step.events);
      for (auto text : step.logs) EXPECT_TRUE(logs.contains(text)) << "missing log line: " << text;
    }
  }
}

// Covers the wording used when a second key interrupts a held trigger. Ordinary keys share one
// neutral text, so the log does not tell what was typed.
TEST(GestureRules, OtherKeysAreNamedOnlyWhenModifierOrFunctionKeys) {
  struct Name {
    std::uint32_t keysym;
    std::string_view logged;
  };
  // The last three entries must fall back to the neutral text, zero among them, so a keysym
  // without a name is handled too.
  const Name names[] = {{0xffc2, "F5"}, {0xffe1, "Shift_L"}, {0xffec, "Super_R"}, {0x31, "another key"},
                        {0xff0d, "another key"}, {0, "another key"}};
  for (const auto& n : names) {
    SCOPED_TRACE(std::string(n.logged));
    testing::FakeClock clock;
    testing::LogCapture logs;
    settings::Settings s;
    // With command mode on by double tap the message would say "cancelling deferred recording",
    // which the text expected below does not match.
    s.command_mode_enabled = false;
    auto [tx, rx] = make_channel<HotkeyEvent>();
    GestureMachine machine(SharedHotkeyConfig::from_settings(s), tx, clock, [] { return true; });
    machine.handle_event({platform::KeyEvent::Kind::Key, kAltR, true});
    // The clock has not moved since the trigger's press: the cancel must not depend on how long
    // the trigger was held.
    machine.handle_event({platform::KeyEvent::Kind::Key, n.keysym, true});
    EXPECT_TRUE(logs.contains(fmt::format("Right Option (⌥)+{}: cancelling recording", n.logged)));
  }
}

}  // namespace
}  // namespace marlune::hotkey
