#pragma once

// Window managers bind Alt+Space to the window menu (xfwm4, metacity, mutter, openbox), and the
// long-record gesture with Right Alt is that chord: the menu then holds the keyboard, and the
// rest of the gesture and the paste go to it. The listener cannot take the Space away from the
// window manager's grab, so after the gesture this watches for another client holding the
// keyboard and closes it with an Escape. Measured under xfwm4: while a key of the chord is down
// the grab may be the binding's own (it ends with the key), and the menu takes Alt+Escape for
// another key; so the Escape goes only once every key is up. A grab that was there before the
// gesture's first key belongs to a viewer, a locker or a prompt: it gets nothing.

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "common/clock.h"
#include "platform/key_listener.h"
#include "platform/key_synth.h"
#include "platform/keyboard_grab.h"

namespace marlune::hotkey {

class MenuCloser {
 public:
  // How long after the gesture (and after its last key went up) a grab counts as opened by it:
  // menus open up to about 0.4 s after the key.
  static constexpr std::chrono::milliseconds kWatch{2000};
  // A key that stays down keeps the watch no longer than this.
  static constexpr std::chrono::milliseconds kLongest{10000};
  static constexpr std::chrono::milliseconds kCheckEvery{50};
  // Escapes at most per watch: one may reach the window manager before its menu is up.
  static constexpr int kMaxEscapes = 4;

  // Starts the watch's thread, idle until armed. Null `grab` or `keys`: arm() does nothing.
  MenuCloser(std::shared_ptr<platform::KeyboardGrab> grab, std::shared_ptr<platform::KeySynth> keys, Clock& clock);
  // Stops the watch and joins its thread.
  ~MenuCloser();
  MenuCloser(const MenuCloser&) = delete;
  MenuCloser& operator=(const MenuCloser&) = delete;

  // Hotkey thread, when a long recording was recognised; returns at once. (Re)starts the watch.
  void arm();
  // Listener thread, for every event it delivers: which keys are down, and at the first key of a
  // gesture (outside a watch) how many grabs had begun, a round trip to the display server.
  void on_event(const platform::KeyEvent& e);

 private:
  void loop();
  // Thread of the watch: one check, and an Escape when the keyboard is held.
  void check();

  std::shared_ptr<platform::KeyboardGrab> grab_;
  std::shared_ptr<platform::KeySynth> keys_;
  Clock& clock_;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> until_;
  Clock::time_point armed_at_{};
  int escapes_ = 0;
  bool held_seen_ = false;
  // Grabs begun before the gesture's first key went down.
  std::uint64_t began_before_ = 0;
  std::set<std::uint32_t> keys_down_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace marlune::hotkey
