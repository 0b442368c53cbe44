#pragma once

// Keeps one global key listener alive and turns its events into `HotkeyEvent`s on a channel.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/channel.h"
#include "common/clock.h"
#include "hotkey/gesture.h"
#include "hotkey/hotkey_event.h"
#include "hotkey/shared_hotkey_config.h"
#include "platform/key_listener.h"
#include "platform/key_synth.h"
#include "platform/keyboard_grab.h"

namespace marlune::hotkey {

// What a supervisor needs from outside.
struct SupervisorDeps {
  platform::KeyListenerFactory make_listener;
  std::shared_ptr<SharedHotkeyConfig> config;
  // Whether the process may listen to global keys; polled every 2 s while it may not.
  std::function<bool()> is_trusted;
  // Whether a dictation runs (see GestureMachine).
  std::function<bool()> recording_active;
  Clock* clock = nullptr;  // steady_clock() when null
  // Types the mask key of a modifier trigger (see ModifierMask); null: no masking.
  std::shared_ptr<platform::KeySynth> keys;
  // Whether the window in front is one that gets no mask; empty: every window gets it.
  std::function<bool()> mask_unwanted;
  // Also given every delivered event, after the gesture rules; may be empty.
  std::function<void(const platform::KeyEvent&)> observe;
  // While another client holds the keyboard the mask key is not sent; null: never checked.
  std::shared_ptr<platform::KeyboardGrab> keyboard_grab;
};

// Starts a listener on its own thread and checks it every 5 s: restarts it 2 s after it ended
// (its display connection broke, or its thread ran out), however long it was quiet before; before
// a restart it waits for the permission when that was lost. At most one listener runs and feeds events at a time.
class Supervisor {
 public:
  Supervisor(SupervisorDeps deps, Sender<HotkeyEvent> events);
  // Stops the listener and the supervisor thread and joins both.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

 private:
  struct Generation;
  void loop();
  void start_generation();
  void stop_generation();
  // Waits `d` on the clock; true when the supervisor is being stopped.
  bool pause(Clock::duration d);

  SupervisorDeps deps_;
  Clock& clock_;
  Sender<HotkeyEvent> events_;

  std::unique_ptr<Generation> current_;

  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

// The channel of trigger events and the supervisor that feeds it.
class HotkeyListener {
 public:
  HotkeyListener();
  HotkeyListener(const HotkeyListener&) = delete;
  HotkeyListener& operator=(const HotkeyListener&) = delete;

  // Starts the supervisor; once per listener. Any thread; returns at once.
  void start(SupervisorDeps deps);
  // The consumer's thread; waits at most `timeout` for the next event.
  std::optional<HotkeyEvent> take_for(std::chrono::milliseconds timeout);
  // The consumer's thread; waits without a time-out until the next event, or nothing once
  // close() was called.
  std::optional<HotkeyEvent> take();
  // Any thread: ends the wait of take(); the events still queued may still be taken.
  void close();

 private:
  explicit HotkeyListener(ChannelPair<HotkeyEvent> pair);

  Sender<HotkeyEvent> sender_;
  std::mutex receiver_mutex_;
  Receiver<HotkeyEvent> receiver_;
  std::unique_ptr<Supervisor> supervisor_;
};

}  // namespace marlune::hotkey
