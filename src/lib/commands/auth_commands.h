#pragma once

// The account commands: browser sign-in, sign-up and password sign-in, sign-out, the access
// token and the current user. Each runs on the thread the dispatcher gives it.

#include "lib/commands/commands.h"

namespace marlune::commands {

CommandResult auth_start_login(const CommandContext& c, const CommandArgs& a);
CommandResult auth_login_email(const CommandContext& c, const CommandArgs& a);
CommandResult auth_login_google(const CommandContext& c, const CommandArgs& a);
CommandResult auth_logout(const CommandContext& c, const CommandArgs& a);
CommandResult get_access_token(const CommandContext& c, const CommandArgs& a);
CommandResult auth_sign_in_anonymous(const CommandContext& c, const CommandArgs& a);
CommandResult auth_is_logged_in(const CommandContext& c, const CommandArgs& a);
CommandResult auth_get_current_user(const CommandContext& c, const CommandArgs& a);
CommandResult auth_account_state(const CommandContext& c, const CommandArgs& a);
CommandResult auth_sign_up(const CommandContext& c, const CommandArgs& a);
CommandResult auth_login_password(const CommandContext& c, const CommandArgs& a);

}  // namespace marlune::commands
