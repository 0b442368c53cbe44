#pragma once

// Synthesized key presses, as if typed on the keyboard.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace marlune::platform {

// Mask: a key that no application acts on and that types nothing; pressed while a modifier is
// down, it makes that modifier's press and release a chord instead of a lone tap.
enum class Key : std::uint8_t { ControlLeft, ShiftLeft, V, C, Insert, BackSpace, Escape, Mask };

enum class KeyAction : std::uint8_t { Press, Release };

// "ControlLeft", "V", for log lines and error texts.
constexpr std::string_view key_name(Key key) {
  switch (key) {
    case Key::ControlLeft: return "ControlLeft";
    case Key::ShiftLeft: return "ShiftLeft";
    case Key::V: return "V";
    case Key::C: return "C";
    case Key::Insert: return "Insert";
    case Key::BackSpace: return "BackSpace";
    case Key::Escape: return "Escape";
    case Key::Mask: return "Mask";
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
