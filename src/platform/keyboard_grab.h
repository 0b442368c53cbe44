#pragma once

// Whether the keys go to another client than the window in front: a menu, a screen locker, a
// window manager's key binding or a viewer holds the keyboard, or a menu took the focus away from
// the active window. Synthesized keys would go to that client then.

#include <cstdint>
#include <string>

#include "common/result.h"

namespace marlune::platform {

class KeyboardGrab {
 public:
  struct State {
    bool held = false;
    // How many times the keyboard went from free to held so far: a grab that began later has a
    // higher number.
    std::uint64_t began = 0;
    // `began` as it was when the latest key went down while no other key was down, in the
    // server's order of events: a grab that a key binding of that key takes at once (before a
    // busy program has asked) is later. `began` where the keys cannot be followed.
    std::uint64_t began_before_keys = 0;
  };

  virtual ~KeyboardGrab() = default;
  // Any thread; at most a round trip to the display server. Known without taking the keyboard:
  // the check never keeps a key from anyone.
  virtual Result<State, std::string> state() = 0;

  Result<bool, std::string> held_by_another_client() {
    auto s = state();
    if (!s) return unexpected(s.error());
    return s->held;
  }
};

}  // namespace marlune::platform
