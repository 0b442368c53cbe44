#pragma once

// Synthesized key presses, as if typed on the keyboard.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace marlune::platform {

enum class Key : std::uint8_t { ControlLeft, ShiftLeft, V, C, Insert };

enum class KeyAction : std::uint8_t { Press, Release };

// "ControlLeft", "V", for log lines and error texts.
constexpr std::string_view key_name(Key key) {
  switch (key) {
    case Key::ControlLeft: return "ControlLeft";
    case Key::ShiftLeft: return "ShiftLeft";
    case Key::V: return "V";
    case Key::C: return "C";
    case Key::Insert: return "Insert";
  }
  return "?";
}

class KeySynth {
 public:
  virtual ~KeySynth() = default;
  // Any thread; returns once the display server took the event.
  virtual Result<void, std::string> send(Key key, KeyAction action) = 0;
  // Any thread. Releases every modifier key that is down right now (the user's, or ones left
  // by others) and returns the names of those it released.
  virtual Result<std::vector<std::string>, std::string> release_held_modifiers() = 0;
};

}  // namespace marlune::platform
