#pragma once

// Menu bars (Firefox, Qt applications) and desktops (a lone Super opens the overview) act on a
// modifier pressed and released with no other key between, and a gesture of a modifier trigger
// key is exactly that. The listener only listens, so the application always sees the trigger;
// a key that no application acts on, pressed and released while the trigger is still down,
// turns the lone tap into a chord. Terminal emulators get no mask: some write Alt plus a key
// without a keysym to the program inside as ESC NUL (an Escape for vim), and none opens a menu on
// a lone modifier. A client that holds the keyboard (a viewer, a locker, a prompt) would read the
// key itself: then nothing is sent either.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>

#include "hotkey/shared_hotkey_config.h"
#include "platform/key_listener.h"
#include "platform/key_synth.h"
#include "platform/keyboard_grab.h"

namespace marlune::hotkey {

class ModifierMask {
 public:
  // `unwanted`: whether the window in front gets no mask; empty: every window gets it. Null
  // `grab`: the keyboard is taken as free.
  ModifierMask(std::shared_ptr<SharedHotkeyConfig> config, std::shared_ptr<platform::KeySynth> keys,
               std::function<bool()> unwanted = {}, std::shared_ptr<platform::KeyboardGrab> grab = nullptr);
  ModifierMask(const ModifierMask&) = delete;
  ModifierMask& operator=(const ModifierMask&) = delete;

  // Listener thread, for every event it delivers; one round trip to the display server when it
  // masks. Masks the first press of a modifier that is the trigger key or the command key in use.
  // Measured: the mask must come while the key is down; once the application has seen the
  // release it has armed its menu bar already.
  void on_event(const platform::KeyEvent& e);

 private:
  bool is_gesture_key(std::uint32_t keysym) const;

  std::shared_ptr<SharedHotkeyConfig> config_;
  std::shared_ptr<platform::KeySynth> keys_;
  std::function<bool()> unwanted_;
  std::shared_ptr<platform::KeyboardGrab> grab_;
  std::set<std::uint32_t> held_;  // listener thread only
};

}  // namespace marlune::hotkey
