#pragma once

#include <string_view>

namespace marlune {

// Writes `message` to standard error (and the log) and ends the process with status 101.
[[noreturn]] void fatal(std::string_view message);

}  // namespace marlune
