#pragma once

// Bodies of the feedback page's command: the page uploads straight to the account backend, so it
// asks which backend the program is configured with instead of carrying an address of its own.

#include "lib/commands/commands.h"

namespace marlune::commands {

// {"url": the backend's normalised base address ("" when not configured), "anon_key": its
// publishable key}. Main thread; never blocks, never fails.
CommandResult get_supabase_config(const CommandContext& c, const CommandArgs& a);

}  // namespace marlune::commands
