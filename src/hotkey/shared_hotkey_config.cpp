/*
 * Copies five hotkey settings into fields that are each guarded on their own, at construction and
 * again in update_from().
 */
#include "hotkey/shared_hotkey_config.h"

namespace marlune::hotkey {

SharedHotkeyConfig::SharedHotkeyConfig(const settings::Settings& s)
    : trigger_key(s.hotkey_trigger),
      long_record_key(s.long_record_key),
      command_key(s.command_key),
      command_activation(s.command_activation),
      command_mode_enabled(s.command_mode_enabled) {}

std::shared_ptr<SharedHotkeyConfig> SharedHotkeyConfig::from_settings(const settings::Settings& s) {
  return std::make_shared<SharedHotkeyConfig>(s);
}

// The switch is stored last, so a reader that sees command mode newly enabled finds the new
// command key in place.
void SharedHotkeyConfig::update_from(const settings::Settings& s) {
  trigger_key.set(s.hotkey_trigger);
  long_record_key.set(s.long_record_key);
  command_key.set(s.command_key);
  command_activation.set(s.command_activation);
  command_mode_enabled.store(s.command_mode_enabled);
}

}  // namespace marlune::hotkey
