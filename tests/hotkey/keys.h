#pragma once

// The X keysyms that the key tests press, and a key event of one.

#include <cstdint>

#include "platform/key_listener.h"

namespace marlune::hotkey::keys {

constexpr std::uint32_t kAltR = 0xffea, kAltL = 0xffe9, kLevel3 = 0xfe03, kControlR = 0xffe4, kControlL = 0xffe3,
                        kSuperL = 0xffeb, kShiftL = 0xffe1, kCapsLock = 0xffe5, kF5 = 0xffc2, kEscape = 0xff1b,
                        kSpace = 0x20, kLetterA = 0x61;

inline platform::KeyEvent key(std::uint32_t keysym, bool pressed) {
  platform::KeyEvent e;
  e.keysym = keysym;
  e.pressed = pressed;
  return e;
}

}  // namespace marlune::hotkey::keys
