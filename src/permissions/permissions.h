#pragma once

#include <nlohmann/json.hpp>

namespace marlune::permissions {

// {"accessibility": trusted, "is_macos": false}. Any thread; never prompts.
nlohmann::ordered_json check_permissions(bool trusted);

// There is no system permission pane to open on this desktop: logs and does nothing.
void open_accessibility_settings();

}  // namespace marlune::permissions
