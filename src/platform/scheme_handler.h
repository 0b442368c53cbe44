#pragma once

// The desktop's handler of a URL scheme's links ("marlune://..."): which program the browser
// starts, or hands the link to, when a page sends it there.

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace marlune::platform {

struct SchemeRegistration {
  // False when nothing changed: the scheme's default already runs this program (or an installed
  // copy of it), or the user hid this program's entry.
  bool registered = false;
  // The user's own entry says Hidden=true: their choice, left as it is; links go elsewhere or
  // nowhere.
  bool hidden_by_user = false;
  // The entry written (when registered), or the hidden one.
  std::filesystem::path entry;
  // A step after the write that failed without undoing it (the desktop's cache of entries).
  std::optional<std::string> problem;
};

class SchemeHandler {
 public:
  virtual ~SchemeHandler() = default;
  // Makes `program` (absolute) the handler of `scheme` unless the scheme's default runs it already
  // or the user hid its entry; changes no other type's handler. Fails when no entry can name
  // `program`, saying why. Main thread at start-up; blocks on the disk and for the desktop's
  // cache tool.
  virtual Result<SchemeRegistration, std::string> ensure(const std::string& scheme,
                                                         const std::filesystem::path& program) = 0;
};

}  // namespace marlune::platform
