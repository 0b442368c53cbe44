#pragma once

// The desktop's global keyboard and pointer input as raw facts; what they mean is decided in
// src/hotkey.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"

namespace marlune::platform {

struct KeyEvent {
  enum class Kind : std::uint8_t { Key, Button, Motion };
  Kind kind = Kind::Key;
  std::uint32_t keysym = 0;  // keys only; 0 when the key has no symbol
  bool pressed = false;      // keys and buttons: down or up
  int device = 0;            // the physical device that produced it
  bool synthetic = false;    // from a device that replays synthesized input (XTest)
  std::uint32_t time = 0;    // the display server's time stamp, milliseconds
};

// A listen-only global listener: it observes events, never swallows or changes them.
class KeyListener {
 public:
  virtual ~KeyListener() = default;
  // Blocks the calling thread, calling `on_event` there for every event, until stop() (success)
  // or until the listener can no longer run (the reason).
  virtual Result<void, std::string> run(const std::function<void(const KeyEvent&)>& on_event) = 0;
  // Any thread; never waits. run() returns soon after, also when stop() came first.
  virtual void stop() = 0;
};

// Makes a fresh listener for each (re)start.
using KeyListenerFactory = std::function<std::unique_ptr<KeyListener>()>;

// The keysym's name ("Alt_R", "F5"), or its number in hex when it has none. Any thread.
std::string key_name(std::uint32_t keysym);
// Shift, Control, Alt, Super, Caps Lock, level shifts and the like, and F1 to F35.
bool is_modifier_or_function_key(std::uint32_t keysym);
// Shift, Control, Alt, Meta, Super, Hyper and AltGr: the keys that menu bars and desktops act on
// when they are pressed and released with no other key between. Lock keys are not among them.
bool is_lone_tap_modifier(std::uint32_t keysym);

}  // namespace marlune::platform
