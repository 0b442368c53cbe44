#include "lib/commands/permission_commands.h"

#include "permissions/permissions.h"
#include "platform/accessibility.h"

namespace marlune::commands {

CommandResult check_permissions(const CommandContext&, const CommandArgs&) {
  return permissions::check_permissions(platform::accessibility_trusted());
}

CommandResult open_accessibility_settings(const CommandContext&, const CommandArgs&) {
  permissions::open_accessibility_settings();
  return nlohmann::ordered_json(nullptr);
}

CommandResult request_accessibility_permission(const CommandContext&, const CommandArgs&) {
  // Nothing to prompt for here: the answer is whether the display offers what we need.
  return platform::accessibility_trusted();
}

}  // namespace marlune::commands
