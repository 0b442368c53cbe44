/*
 * Turns libuuid's C buffers into a std::string.
 */
#include "common/uuid.h"

#include <uuid/uuid.h>

namespace marlune {

std::string new_uuid_v4() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters plus the NUL that libuuid writes.
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace marlune
