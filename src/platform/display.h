#pragma once

#include <optional>
#include <string>

namespace marlune::platform {

// Why the program cannot reach a desktop display, as one line for the user, or nothing when
// it can. Main thread, before anything else starts; opens and closes one display connection.
std::optional<std::string> display_problem();

}  // namespace marlune::platform
