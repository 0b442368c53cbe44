#include "lib/commands/feedback_commands.h"

#include "auth/auth_manager.h"
#include "lib/app_state.h"

namespace marlune::commands {

CommandResult get_supabase_config(const CommandContext& c, const CommandArgs&) {
  const auto& auth = *c.state->auth;
  nlohmann::ordered_json j;
  // The address the access token came from: the page sends the token nowhere else.
  j["url"] = auth.normalized_base_url();
  j["anon_key"] = auth.anon_key();
  return j;
}

}  // namespace marlune::commands
