#pragma once

#include "platform/url_opener.h"

namespace marlune::platform {

// GIO's default handler for the URI's scheme (no shell is involved). A plain absolute path is
// opened as a file:// URI.
class GioUrlOpener final : public UrlOpener {
 public:
  Result<void, std::string> open(std::string_view url) override;
};

}  // namespace marlune::platform
