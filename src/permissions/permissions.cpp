/*
 * Reports permissions as JSON from the caller's own finding, without probing the system, and
 * answers a request for the settings pane with a log line.
 */
#include "permissions/permissions.h"

#include "common/log.h"

namespace marlune::permissions {

nlohmann::ordered_json check_permissions(bool trusted) {
  nlohmann::ordered_json j;
  j["accessibility"] = trusted;
  j["is_macos"] = false;
  return j;
}

void open_accessibility_settings() {
  log::get("marlune_lib::permissions")
      .info("Accessibility settings: nothing to open on X11 (global keys need an X display with XInput 2.1 and XTEST)");
}

}  // namespace marlune::permissions
