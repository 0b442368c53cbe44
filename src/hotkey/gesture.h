#pragma once

// The trigger-key gesture rules: press-to-talk, long recording, double tap and the command key,
// Escape, and other keys cancelling a recording.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/channel.h"
#include "common/clock.h"
#include "hotkey/hotkey_event.h"
#include "hotkey/shared_hotkey_config.h"
#include "platform/key_listener.h"

namespace marlune::hotkey {

enum class ListenerMode : std::uint8_t { Idle, Recording, LongRecord };

// The gesture state of one started listener.
struct ListenerState {
  explicit ListenerState(Clock::time_point now);

  Clock::time_point last_trigger_action;
  Clock::time_point last_command_action;
  std::optional<Clock::time_point> trigger_press_time;
  std::optional<Clock::time_point> last_trigger_release;
  std::optional<Clock::time_point> command_press_time;
  std::optional<Clock::time_point> double_tap_window_start;
  bool trigger_held = false;
  bool command_key_held = false;
  bool command_recording = false;
  bool toggle_armed = false;
  bool deferred_show_pending = false;
  ListenerMode listener_mode = ListenerMode::Idle;
};

// One event as the rules see it. A key-up of keysym 0 matches no key: only the entry checks run.
struct KeyInput {
  enum class Kind : std::uint8_t { KeyDown, KeyUp, Other };
  Kind kind = Kind::Other;
  std::uint32_t keysym = 0;
};

// Runs the rules over one listener's events and sends what they produce. A deferred display is
// confirmed by one timer thread on `clock`, 160 ms after the press, unless an event confirms it first.
class GestureMachine {
 public:
  // `recording_active` tells whether a dictation runs; it is asked only for a trigger press
  // during a long recording, with the state lock held, so it must take no hotkey lock.
  GestureMachine(std::shared_ptr<SharedHotkeyConfig> config, Sender<HotkeyEvent> events, Clock& clock,
                 std::function<bool()> recording_active);
  ~GestureMachine();
  GestureMachine(const GestureMachine&) = delete;
  GestureMachine& operator=(const GestureMachine&) = delete;

  // Listener thread; never blocks beyond the state and key locks.
  void handle_event(const platform::KeyEvent& e);
  // Any thread. Advances the rules by one event and sends the events produced, in order.
  void handle_event_type(const KeyInput& in);

  struct Snapshot {
    ListenerMode listener_mode;
    bool command_recording;
  };
  // Any thread; takes the state lock briefly.
  Snapshot snapshot() const;

 private:
  struct Rules;
  void arm_confirmation();
  void timer_loop();

  std::shared_ptr<SharedHotkeyConfig> config_;
  Sender<HotkeyEvent> events_;
  Clock& clock_;
  std::function<bool()> recording_active_;

  mutable std::mutex state_mutex_;
  ListenerState state_;

  std::mutex timer_mutex_;
  std::condition_variable timer_cv_;
  std::optional<Clock::time_point> deadline_;
  bool stopping_ = false;
  std::thread timer_;
};

}  // namespace marlune::hotkey
