#pragma once

#include <string>

namespace marlune {

// A random (version 4) UUID in lower-case hyphenated form, 36 characters. Any thread.
std::string new_uuid_v4();

}  // namespace marlune
