#pragma once

// Opens a URL or a folder with the desktop's default handler.

#include <string>
#include <string_view>

#include "common/result.h"

namespace marlune::platform {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Any thread; returns once the handler was started (it is never waited for).
  virtual Result<void, std::string> open(std::string_view url) = 0;
};

}  // namespace marlune::platform
