#pragma once

namespace marlune::platform {

// Whether global key listening and key synthesis are available to this process: on X11, the
// display opens and offers XInput 2.1 or later and XTEST. Any thread; opens and closes its own
// display connection.
bool accessibility_trusted();

}  // namespace marlune::platform
