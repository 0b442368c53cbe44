#pragma once

// The thread where trigger gestures become actions: it waits for the permission to listen,
// starts the listener, then dispatches its events one at a time.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "hotkey/dispatcher.h"
#include "hotkey/menu_closer.h"
#include "hotkey/shared_hotkey_config.h"
#include "hotkey/supervisor.h"
#include "platform/key_listener.h"
#include "platform/key_synth.h"
#include "platform/keyboard_grab.h"

namespace marlune::hotkey {

struct HotkeyThreadDeps {
  std::shared_ptr<HotkeyServices> services;
  std::shared_ptr<SharedHotkeyConfig> config;
  platform::KeyListenerFactory make_listener;
  // The accessibility-permission check, polled every 2 s until it answers true.
  std::function<bool()> is_trusted;
  // The permission poll and the 10 ms pause after each dispatched event run on it.
  Clock* clock = nullptr;  // steady_clock() when null
  // The mask key of a modifier trigger, and the Escape that closes a menu a long recording
  // opened; null: neither is sent.
  std::shared_ptr<platform::KeySynth> keys;
  // Whether another client holds the keyboard; null: never checked.
  std::shared_ptr<platform::KeyboardGrab> keyboard_grab;
};

class HotkeyThread {
 public:
  explicit HotkeyThread(HotkeyThreadDeps deps);
  // Stops the listener and the thread, and joins them (a running dispatch finishes first).
  ~HotkeyThread();
  HotkeyThread(const HotkeyThread&) = delete;
  HotkeyThread& operator=(const HotkeyThread&) = delete;

 private:
  void run();
  bool stopped();

  HotkeyThreadDeps deps_;
  Clock& clock_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  MenuCloser menu_closer_;
  HotkeyListener listener_;  // started by the thread once the permission is there
  std::thread thread_;
};

// Setup step, once: starts the hotkey thread; keep the handle for the life of the process.
std::unique_ptr<HotkeyThread> start_hotkey_thread(HotkeyThreadDeps deps);

}  // namespace marlune::hotkey
