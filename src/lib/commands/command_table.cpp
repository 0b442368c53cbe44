// Every command the pages may invoke, by exact name. Bodies live with the module they serve.

#include "lib/commands/analytics_commands.h"
#include "lib/commands/auth_commands.h"
#include "lib/commands/capture_commands.h"
#include "lib/commands/commands.h"
#include "lib/commands/feedback_commands.h"
#include "lib/commands/history_commands.h"
#include "lib/commands/hotword_commands.h"
#include "lib/commands/log_commands.h"
#include "lib/commands/onboarding_commands.h"
#include "lib/commands/permission_commands.h"
#include "lib/commands/settings_commands.h"
#include "lib/commands/template_commands.h"
#include "lib/commands/window_commands.h"
#include "lib/session/session_commands.h"

namespace marlune {

// Builds the full list of commands for the dispatcher, which looks a name up from the top and runs
// the body the way its mode says. The first row with a matching name wins, so a second row of the
// same name would never be reached. Names are compared exactly, including case, and a name without
// a row is answered with a "not found" error. The mode is the only thing that decides the thread:
// the bodies rely on it and do not check it themselves.
std::vector<CommandSpec> command_table() {
  using M = CommandMode;
  namespace c = commands;
  // start_recording and cancel_all share the one Serial worker, which keeps them in the order they
  // were sent; making either Async would lose that. stop_recording runs on the pool, so it does
  // not queue behind them and has no fixed order against them. Account commands that may need the
  // network are Async, while those that only report the current sign-in state are Sync. The pool
  // has 4 workers by default, so with four long Async commands running, a fifth waits for one to
  // finish.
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
      {"start_recording", M::Serial, c::start_recording},
      {"stop_recording", M::Async, c::stop_recording},
      {"cancel_all", M::Serial, c::cancel_all},
      {"get_recording_status", M::Sync, c::get_recording_status},
      {"command_accept", M::Async, c::command_accept},
      {"command_discard", M::Sync, c::command_discard},
      {"command_get_state", M::Sync, c::command_get_state},
      {"auth_start_login", M::Async, c::auth_start_login},
      {"auth_login_email", M::Async, c::auth_login_email},
      {"auth_login_google", M::Async, c::auth_login_google},
      {"auth_logout", M::Async, c::auth_logout},
      {"get_access_token", M::Async, c::get_access_token},
      {"auth_sign_in_anonymous", M::Async, c::auth_sign_in_anonymous},
      {"auth_is_logged_in", M::Sync, c::auth_is_logged_in},
      {"auth_get_current_user", M::Sync, c::auth_get_current_user},
      {"auth_account_state", M::Sync, c::auth_account_state},
      {"auth_sign_up", M::Async, c::auth_sign_up},
      {"auth_login_password", M::Async, c::auth_login_password},
      {"get_supabase_config", M::Sync, c::get_supabase_config},
  };
}

}  // namespace marlune
