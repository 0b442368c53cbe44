#include "context/uia.h"

namespace marlune::context::uia {

// Nothing on X11 reports the text around the cursor of any application, so there is no worker
// to wait for: the caller logs that it goes on with the basic context.
std::optional<UiaResult> query_uia_context(bool /*is_browser*/) { return std::nullopt; }

}  // namespace marlune::context::uia
