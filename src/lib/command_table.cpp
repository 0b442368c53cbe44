// Every command the pages may invoke, by exact name. Bodies live with the module they serve.

#include "lib/commands.h"
#include "lib/core_commands.h"
#include "lib/history_commands.h"
#include "lib/hotword_commands.h"
#include "lib/template_commands.h"

namespace marlune {

// Builds the list that ties each command name to its mode and its body. The name is the exact text
// a page sends, so renaming a row breaks the pages that call it, while a body can be renamed
// freely as long as its row follows. Each call builds a new vector, and no state is kept between
// calls.
std::vector<CommandSpec> command_table() {
  using M = CommandMode;
  namespace c = commands;
  // sync_hotwords is the one Async row; all the others are Sync and must answer without waiting. A
  // body that starts to wait on the network or a device needs its mode changed here as well, since
  // nothing in the body itself says where it runs. A new command needs a row here besides its
  // body, or its name stays unknown.
  return {
      {"get_settings", M::Sync, c::get_settings},
      {"save_settings", M::Sync, c::save_settings},
      {"get_island_layout", M::Sync, c::get_island_layout},
      {"save_island_layout", M::Sync, c::save_island_layout},
      {"reset_island_layout", M::Sync, c::reset_island_layout},
      {"capture_island_layout_from_window", M::Sync, c::capture_island_layout_from_window},
      {"show_dashboard", M::Sync, c::show_dashboard},
      {"hide_dashboard", M::Sync, c::hide_dashboard},
      {"get_onboarding_completed", M::Sync, c::get_onboarding_completed},
      {"set_onboarding_completed", M::Sync, c::set_onboarding_completed},
      {"set_onboarding_active", M::Sync, c::set_onboarding_active},
      {"set_onboarding_command_instruction", M::Sync, c::set_onboarding_command_instruction},
      {"track_analytics_event", M::Sync, c::track_analytics_event},
      {"check_permissions", M::Sync, c::check_permissions},
      {"open_accessibility_settings", M::Sync, c::open_accessibility_settings},
      {"request_accessibility_permission", M::Sync, c::request_accessibility_permission},
      {"set_hotkey_suppressed", M::Sync, c::set_hotkey_suppressed},
      {"get_audio_rms", M::Sync, c::get_audio_rms},
      {"list_audio_devices", M::Sync, c::list_audio_devices},
      {"get_app_context", M::Sync, c::get_app_context},
      {"get_log_path", M::Sync, c::get_log_path},
      {"open_log_dir", M::Sync, c::open_log_dir},
      {"get_history", M::Sync, c::get_history},
      {"delete_history_entry", M::Sync, c::delete_history_entry},
      {"clear_history", M::Sync, c::clear_history},
      {"get_stats_summary", M::Sync, c::get_stats_summary},
      {"get_templates", M::Sync, c::get_templates},
      {"update_template", M::Sync, c::update_template},
      {"reset_template", M::Sync, c::reset_template},
      {"preview_full_prompt", M::Sync, c::preview_full_prompt},
      {"get_hotwords", M::Sync, c::get_hotwords},
      {"add_hotword", M::Sync, c::add_hotword},
      {"update_hotword", M::Sync, c::update_hotword},
      {"delete_hotword", M::Sync, c::delete_hotword},
      {"sync_hotwords", M::Async, c::sync_hotwords},
  };
}

}  // namespace marlune
