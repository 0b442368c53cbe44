#pragma once

// Whether another client holds the keyboard: a menu, a screen locker, a window manager's key
// binding, any active grab. Synthesized keys go to that client then, not to the window in front.

#include <string>

#include "common/result.h"

namespace marlune::platform {

class KeyboardGrab {
 public:
  virtual ~KeyboardGrab() = default;
  // Any thread; a few round trips to the display server. True while another client holds the
  // keyboard; the check itself never keeps it.
  virtual Result<bool, std::string> held_by_another_client() = 0;
};

}  // namespace marlune::platform
