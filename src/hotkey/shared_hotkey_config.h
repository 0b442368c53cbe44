#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "common/guarded.h"
#include "settings/settings.h"

namespace marlune::hotkey {

// The live key configuration, written by the settings command and read by the listener for
// every event. Lock order: the listener's state mutex, then `trigger_key`, `long_record_key`,
// `command_key`, `command_activation`; whoever holds more than one takes them in that order.
struct SharedHotkeyConfig {
  explicit SharedHotkeyConfig(const settings::Settings& s);
  SharedHotkeyConfig(const SharedHotkeyConfig&) = delete;
  SharedHotkeyConfig& operator=(const SharedHotkeyConfig&) = delete;

  // Built once at start-up from the loaded settings.
  static std::shared_ptr<SharedHotkeyConfig> from_settings(const settings::Settings& s);
  // Replaces every field from newly saved settings, one lock at a time. Any thread.
  void update_from(const settings::Settings& s);

  Guarded<settings::TriggerKey> trigger_key;
  Guarded<settings::TriggerKey> long_record_key;
  Guarded<settings::TriggerKey> command_key;
  Guarded<settings::CommandActivationMode> command_activation;
  std::atomic<bool> command_mode_enabled;
};

}  // namespace marlune::hotkey
