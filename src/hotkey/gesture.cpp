/*
 * Turns raw key presses and releases into HotkeyEvents by a state machine over ListenerState.
 * handle_event_type takes the state and key locks, builds a Rules view with a single clock
 * reading, runs the time-based entry checks, then the rule for the key, and sends the results.
 * After each listener event arm_confirmation passes the due time of a deferred display to the
 * timer thread, which re-enters through handle_event_type with a key-up of keysym 0. The state
 * mutex and the timer mutex are never held together.
 */
#include "hotkey/gesture.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/live_threads.h"
#include "common/log.h"

namespace marlune::hotkey {
namespace {

using namespace std::chrono_literals;
using settings::TriggerKey;

using log::hotkey_log;

constexpr std::uint32_t kEscape = 0xff1b;
// A trigger hold below this is a tap and cancels; 150 ms or more is press-to-talk and stops
// normally.
constexpr auto kShortHold = 150ms;
constexpr auto kShortCommandHold = 250ms;
// Least time between the last trigger or command action and a new start by the same key.
constexpr auto kDebounce = 300ms;
// Counted from the release of the first tap, not from its press.
constexpr auto kDoubleTapWindow = 350ms;
constexpr std::chrono::milliseconds kLongRecordWindow{400};
// Slightly above kShortHold, so that the hold test in entry_checks is already met when the timer
// fires.
constexpr auto kConfirmDelay = 160ms;

// One trigger setting can stand for several keysyms. Keysym 0 is turned away first, which keeps
// the timer's artificial key-up from matching a key.
bool matches(TriggerKey k, std::uint32_t keysym) {
  if (keysym == 0) return false;
  const auto keys = settings::listener_keys(k);
  return std::find(keys.begin(), keys.end(), keysym) != keys.end();
}

// Whole milliseconds, truncated.
long long whole_ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// What the user typed while holding a trigger may be a password: only modifiers and function
// keys are named.
std::string cancelling_key_name(std::uint32_t keysym) {
  if (keysym != 0 && platform::is_modifier_or_function_key(keysym)) return platform::key_name(keysym);
  return "another key";
}

}  // namespace

// Both stamps start 10 s in the past, far beyond the 300 ms debounce, so the very first press is
// accepted.
ListenerState::ListenerState(Clock::time_point now) : last_trigger_action(now - 10s), last_command_action(now - 10s) {}

// One call's view: the state, the keys in force and the events produced so far.
struct GestureMachine::Rules {
  ListenerState& s;
  // One reading for the whole event, so that every comparison and stamp made in it agrees.
  const Clock::time_point now;
  const TriggerKey trigger;
  const TriggerKey long_record;
  const std::optional<TriggerKey> command;  // the command key in use
  // Never true while `command` is set, since both come from the same activation setting.
  const bool double_tap;
  const std::function<bool()>& recording_active;
  std::vector<HotkeyEvent> out;

  std::string t() const { return std::string(settings::display_name(trigger)); }
  Clock::duration since(Clock::time_point p) const { return now - p; }
  // A missing press time counts as a hold of zero, hence as a short one.
  Clock::duration held(const std::optional<Clock::time_point>& p) const { return p ? now - *p : Clock::duration{}; }

  // Runs before each event's own rule, so that time already passed is accounted for first. A
  // release 200 ms after a deferred press sends RecordingConfirmed and then StopRecording, even if
  // the timer was late.
  void entry_checks() {
    if (s.deferred_show_pending && s.trigger_held && s.trigger_press_time && since(*s.trigger_press_time) >= kShortHold) {
      s.deferred_show_pending = false;
      hotkey_log().info("Deferred show: trigger held >150ms, confirming recording");
      out.push_back(HotkeyEvent::RecordingConfirmed);
    }
    if (s.double_tap_window_start && since(*s.double_tap_window_start) >= kDoubleTapWindow) {
      s.double_tap_window_start.reset();
    }
  }

  // The order decides overlaps: Escape comes first, and a key that is both trigger and command key
  // acts as the trigger. Only what no rule claims falls through to other_key_down.
  void key_down(std::uint32_t k) {
    if (k == kEscape) return escape();
    const bool is_trigger = matches(trigger, k);
    if (command && !is_trigger && matches(*command, k)) return command_down();
    if (is_trigger) {
      if (s.trigger_held) return;  // key repeat
      s.trigger_held = true;
      s.trigger_press_time = now;
      s.last_trigger_release.reset();
      return trigger_press();
    }
    if (matches(long_record, k)) {
      // The long-record key may be pressed during the hold or shortly after it. With the release
      // at 0 ms, a press at 399 ms still upgrades and one at 400 ms does not.
      const bool in_recording = s.trigger_held && s.listener_mode == ListenerMode::Recording;
      const bool just_released = !s.trigger_held && s.listener_mode == ListenerMode::Idle &&
                                 s.last_trigger_release &&
                                 whole_ms(since(*s.last_trigger_release)) < kLongRecordWindow.count();
      if (in_recording || just_released) {
        s.listener_mode = ListenerMode::LongRecord;
        hotkey_log().info("{}+{}: upgrading to long-record mode", t(), settings::display_name(long_record));
        out.push_back(HotkeyEvent::LongRecordStarted);
        return;
      }
    }
    // A long-record key that upgrades nothing is an ordinary key here, and so cancels a recording
    // held by the command key.
    other_key_down(k);
  }

  void escape() {
    if (s.listener_mode != ListenerMode::Idle || s.command_recording) {
      if (s.command_recording) {
        s.command_recording = false;
        s.toggle_armed = false;
      }
      s.trigger_held = false;
      s.deferred_show_pending = false;
      s.listener_mode = ListenerMode::Idle;
      s.double_tap_window_start.reset();
      // Makes a trigger press within 300 ms after this Escape count as bounce.
      s.last_trigger_action = now;
      hotkey_log().info("ESC pressed: cancelling active recording/command state");
    }
    // Sent even from idle, because the dispatcher may still have an island or a command mode to
    // clear.
    out.push_back(HotkeyEvent::EscapeCancel);
  }

  void command_down() {
    if (s.command_key_held) return;  // key repeat
    // Set before the start test, so the repeats of a refused press do not start a recording once
    // the debounce time is over.
    s.command_key_held = true;
    s.command_press_time = now;
    if (!s.command_recording && s.listener_mode == ListenerMode::Idle && since(s.last_command_action) >= kDebounce) {
      // listener_mode stays Idle for the dedicated key; only a double tap puts a command into
      // Recording mode with the toggle armed.
      s.command_recording = true;
      s.last_command_action = now;
      hotkey_log().info("Command key pressed: starting command recording");
      out.push_back(HotkeyEvent::StartCommandRecording);
    }
  }

  void trigger_press() {
    switch (s.listener_mode) {
      case ListenerMode::Idle: return idle_press();
      case ListenerMode::Recording:
        // After a double tap the recording outlives the release, and this next press ends it. The
        // release that follows then finds Idle and sends nothing.
        if (s.command_recording && s.toggle_armed) {
          s.command_recording = false;
          s.toggle_armed = false;
          s.listener_mode = ListenerMode::Idle;
          s.last_trigger_action = now;
          s.last_command_action = now;
          hotkey_log().info("{} pressed: stopping command recording (toggle)", t());
          out.push_back(HotkeyEvent::StopCommandRecording);
        }
        return;
      case ListenerMode::LongRecord:
        // A long record entered just after a release has no recording behind it; the press that
        // would stop it starts the user's next dictation instead.
        if (recording_active && !recording_active()) {
          s.listener_mode = ListenerMode::Idle;
          hotkey_log().info("{} pressed during long-record with nothing recording: treating as a new press", t());
          return idle_press();
        }
        s.listener_mode = ListenerMode::Idle;
        s.last_trigger_action = now;
        hotkey_log().info("{} pressed during long-record: stopping", t());
        out.push_back(HotkeyEvent::StopRecording);
        return;
    }
  }

  void idle_press() {
    // Tested before the debounce, which would refuse most second taps. With a release at 100 ms
    // and a press at 250 ms, 150 ms have passed: inside the 350 ms window, but also under the 300
    // ms debounce.
    if (double_tap && s.double_tap_window_start && since(*s.double_tap_window_start) < kDoubleTapWindow) {
      s.double_tap_window_start.reset();
      s.command_recording = true;
      // Keeps the recording running after the trigger is released, until the next press.
      s.toggle_armed = true;
      s.last_command_action = now;
      s.last_trigger_action = now;
      s.deferred_show_pending = false;
      s.listener_mode = ListenerMode::Recording;
      hotkey_log().info("{} double-tap: entering command mode", t());
      out.push_back(HotkeyEvent::StartCommandRecording);
      return;
    }
    // The mode stays Idle, so the release of a debounced press sends nothing either.
    if (since(s.last_trigger_action) < kDebounce) {
      hotkey_log().debug("Trigger press debounced");
      return;
    }
    s.listener_mode = ListenerMode::Recording;
    s.last_trigger_action = now;
    if (double_tap) {
      // The dispatcher defers its UI under the same two settings. The conditions must stay alike,
      // or a recording would run without RecordingConfirmed ever showing its island.
      s.deferred_show_pending = true;
      hotkey_log().info("{} pressed: starting recording (deferred show)", t());
    } else {
      hotkey_log().info("{} pressed: starting recording (press-to-talk)", t());
    }
    out.push_back(HotkeyEvent::StartRecording);
  }

  void other_key_down(std::uint32_t k) {
    // Needs the command key to be down, so typing after a double tap with the keys released leaves
    // that command running.
    if (s.command_key_held && s.command_recording) {
      s.command_recording = false;
      s.last_command_action = now;
      hotkey_log().info("Command key + other key: cancelling command recording");
      out.push_back(HotkeyEvent::CancelCommandRecording);
      return;
    }
    // Covers a trigger used in a key combination. In long-record mode other keys pass without
    // effect, so the user can type while recording.
    if (s.trigger_held && s.listener_mode == ListenerMode::Recording) {
      s.listener_mode = ListenerMode::Idle;
      s.last_trigger_action = now;
      s.double_tap_window_start.reset();
      const bool deferred = s.deferred_show_pending;
      s.deferred_show_pending = false;
      if (deferred) {
        hotkey_log().info("{}+{}: cancelling deferred recording", t(), cancelling_key_name(k));
      } else {
        hotkey_log().info("{}+{}: cancelling recording", t(), cancelling_key_name(k));
      }
      out.push_back(HotkeyEvent::CancelRecording);
    }
  }

  void key_up(std::uint32_t k) {
    const bool is_trigger = matches(trigger, k);
    if (command && !is_trigger && matches(*command, k)) return command_up();
    // A release whose press was not taken in, or was already cleared by Escape, does nothing.
    if (!is_trigger || !s.trigger_held) return;
    const long long d = whole_ms(held(s.trigger_press_time));
    // Compares the full duration; the truncated milliseconds above serve only the log lines.
    const bool short_hold = held(s.trigger_press_time) < kShortHold;
    switch (s.listener_mode) {
      // The recording ended while the key was down, or the press was debounced; only the release
      // tail remains.
      case ListenerMode::Idle: break;
      case ListenerMode::LongRecord: hotkey_log().debug("{} released during long-record: no action", t()); break;
      case ListenerMode::Recording:
        if (s.command_recording && s.toggle_armed) {
          hotkey_log().info("{} released after {}ms in command mode (toggle armed, recording continues)", t(), d);
        } else if (s.command_recording) {
          s.command_recording = false;
          s.toggle_armed = false;
          s.listener_mode = ListenerMode::Idle;
          s.last_trigger_action = now;
          s.last_command_action = now;
          if (short_hold) {
            hotkey_log().info("{} released after {}ms in command mode (too short): cancelling", t(), d);
            out.push_back(HotkeyEvent::CancelCommandRecording);
          } else {
            hotkey_log().info("{} released after {}ms: stopping command recording", t(), d);
            out.push_back(HotkeyEvent::StopCommandRecording);
          }
        } else if (short_hold) {
          bool deferred = false;
          if (double_tap) {
            s.double_tap_window_start = now;
            deferred = s.deferred_show_pending;
            // Cleared so that a later press cannot confirm the recording cancelled here.
            s.deferred_show_pending = false;
          }
          s.listener_mode = ListenerMode::Idle;
          s.last_trigger_action = now;
          if (!double_tap) {
            hotkey_log().info("{} released after {}ms (too short): cancelling", t(), d);
          } else if (deferred) {
            hotkey_log().info("{} released after {}ms (short, deferred): silent cancel, awaiting double-tap", t(), d);
          } else {
            hotkey_log().info("{} released after {}ms (short): cancel, awaiting double-tap", t(), d);
          }
          out.push_back(HotkeyEvent::CancelRecording);
        } else {
          s.listener_mode = ListenerMode::Idle;
          s.last_trigger_action = now;
          s.double_tap_window_start.reset();
          s.deferred_show_pending = false;
          hotkey_log().info("{} released after {}ms: stopping press-to-talk", t(), d);
          out.push_back(HotkeyEvent::StopRecording);
        }
        break;
    }
    // The release tail.
    s.trigger_held = false;
    s.trigger_press_time.reset();
    // Starts the 400 ms in which the long-record key can still upgrade.
    s.last_trigger_release = now;
  }

  void command_up() {
    if (!s.command_key_held) return;
    const Clock::duration d = held(s.command_press_time);
    s.command_key_held = false;
    s.command_press_time.reset();
    // Another key, Escape or the trigger has already ended the command, so this release only
    // clears the held state.
    if (!s.command_recording) return;
    s.command_recording = false;
    s.last_command_action = now;
    // At 249 ms the command is cancelled, at 250 ms it is stopped and processed.
    if (d < kShortCommandHold) {
      hotkey_log().info("Command key released after {}ms (too short): cancelling", whole_ms(d));
      out.push_back(HotkeyEvent::CancelCommandRecording);
    } else {
      hotkey_log().info("Command key released after {}ms: stopping command recording", whole_ms(d));
      out.push_back(HotkeyEvent::StopCommandRecording);
    }
  }
};

// timer_ is the last member declared, so the mutexes, the state and the deadline exist before the
// thread that uses them starts.
GestureMachine::GestureMachine(std::shared_ptr<SharedHotkeyConfig> config, Sender<HotkeyEvent> events, Clock& clock,
                               std::function<bool()> recording_active)
    : config_(std::move(config)),
      events_(std::move(events)),
      clock_(clock),
      recording_active_(std::move(recording_active)),
      state_(clock.now()),
      timer_(start_thread("Gesture timer", [this] { timer_loop(); })) {}

GestureMachine::~GestureMachine() {
  {
    // Set under the mutex, so the timer cannot test the flag and then fall asleep past the
    // notification. The join keeps the members alive until the thread is done.
    std::lock_guard lock(timer_mutex_);
    stopping_ = true;
  }
  timer_cv_.notify_all();
  timer_.join();
}

void GestureMachine::handle_event(const platform::KeyEvent& e) {
  // Anything that is not a key event stays Other and runs the entry checks alone.
  KeyInput in;
  if (e.kind == platform::KeyEvent::Kind::Key) {
    in.kind = e.pressed ? KeyInput::Kind::KeyDown : KeyInput::Kind::KeyUp;
    in.keysym = e.keysym;
  }
  handle_event_type(in);
  arm_confirmation();
}

void GestureMachine::handle_event_type(const KeyInput& in) {
  // Lock order is state, trigger, long-record, command. The guards last to the end of the call, so
  // the keys in force cannot change halfway through an event.
  std::unique_lock state_lock(state_mutex_);
  auto trigger = config_->trigger_key.lock();
  auto long_record = config_->long_record_key.lock();
  auto command = config_->command_key.lock();
  const auto activation = config_->command_activation.get();
  const bool enabled = config_->command_mode_enabled.load();
  // Unless the dedicated key is chosen and command mode is on, the command key is passed as
  // nullopt and treated like any other key.
  const bool dedicated = enabled && activation == settings::CommandActivationMode::DedicatedKey;

  Rules r{state_,
          clock_.now(),
          *trigger,
          *long_record,
          dedicated ? std::optional<TriggerKey>(*command) : std::nullopt,
          enabled && activation == settings::CommandActivationMode::DoubleTap,
          recording_active_,
          {}};
  r.entry_checks();
  if (in.kind == KeyInput::Kind::KeyDown) r.key_down(in.keysym);
  if (in.kind == KeyInput::Kind::KeyUp) r.key_up(in.keysym);
  // Sent before the state lock is released, so the channel's order is the order of the changes.
  for (HotkeyEvent e : r.out) events_.send(e);
}

GestureMachine::Snapshot GestureMachine::snapshot() const {
  std::lock_guard lock(state_mutex_);
  return {state_.listener_mode, state_.command_recording};
}

// Derives the deadline afresh from the state: press time plus 160 ms while a display is pending,
// or nothing, which disarms the timer.
void GestureMachine::arm_confirmation() {
  std::optional<Clock::time_point> due;
  {
    std::lock_guard lock(state_mutex_);
    if (state_.deferred_show_pending && state_.trigger_held && state_.trigger_press_time) {
      due = *state_.trigger_press_time + kConfirmDelay;
    }
  }
  std::lock_guard lock(timer_mutex_);
  // The timer is woken only for a changed deadline, not for each key typed.
  if (deadline_ != due) {
    deadline_ = due;
    timer_cv_.notify_all();
  }
}

void GestureMachine::timer_loop() {
  std::unique_lock lock(timer_mutex_);
  while (!stopping_) {
    if (!deadline_) {
      timer_cv_.wait(lock, [this] { return stopping_ || deadline_.has_value(); });
      continue;
    }
    // The copy lets the wait notice that the deadline was replaced or removed; the loop then
    // starts over with the new one.
    const auto due = *deadline_;
    if (clock_.wait_until(lock, timer_cv_, due, [this, due] { return stopping_ || deadline_ != due; })) continue;
    deadline_.reset();
    // Released before the state mutex is taken, which also lets the listener thread set a new
    // deadline meanwhile.
    lock.unlock();
    bool pending = false;
    {
      std::lock_guard state_lock(state_mutex_);
      pending = state_.deferred_show_pending;
    }
    // The artificial key-up only runs the entry checks. They test the state again under its lock,
    // so a release that got in first leaves nothing to confirm.
    if (pending) handle_event_type(KeyInput{KeyInput::Kind::KeyUp, 0});
    // Sets the deadline from the state as it is now: none once confirmed, or that of a newer
    // press.
    arm_confirmation();
    lock.lock();
  }
}

}  // namespace marlune::hotkey
