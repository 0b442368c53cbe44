#pragma once

// The desktop's handler of a URL scheme's links ("marlune://..."): which program the browser
// starts, or hands the link to, when a page sends it there.

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace marlune::platform {

struct SchemeRegistration {
  // False when an entry that runs an existing program was already in place: nothing changed.
  bool registered = false;
  // The entry written (when registered).
  std::filesystem::path entry;
  // A step after the write that failed without undoing it (the desktop's cache of entries).
  std::optional<std::string> problem;
};

class SchemeHandler {
 public:
  virtual ~SchemeHandler() = default;
  // Makes `program` (absolute) the handler of `scheme` unless a working one is in place; changes
  // no other type's handler. Main thread at start-up; blocks on the disk and for the desktop's
  // cache tool.
  virtual Result<SchemeRegistration, std::string> ensure(const std::string& scheme,
                                                         const std::filesystem::path& program) = 0;
};

}  // namespace marlune::platform
