#pragma once

#include <string>
#include <vector>

#include "platform/url_opener.h"

namespace marlune::platform {

// GIO's default handler for the URI's scheme (no shell is involved). A plain absolute path is
// opened as a file:// URI. The handler starts without the `withheld` environment variables
// (those this program set for its own use), and never with a MARLUNE_ variable.
class GioUrlOpener final : public UrlOpener {
 public:

  explicit GioUrlOpener(std::vector<std::string> withheld = {}) : withheld_(std::move(withheld)) {}
  Result<void, std::string> open(std::string_view url) override;

 private:
  std::vector<std::string> withheld_;
};

}  // namespace marlune::platform
