#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "common/strict_json.h"
#include "hotword/hotword.h"

namespace marlune::settings {

enum class TriggerKey : std::uint8_t {
  AltLeft, AltRight, ControlLeft, ControlRight, ShiftLeft, ShiftRight, CapsLock, Space, Backquote,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12, AltAny, MetaLeft,
};

// Stored name ("AltRight"), display text ("Right Option (⌥)") and the X keysyms it matches.
std::string_view stored_name(TriggerKey k);
std::string_view display_name(TriggerKey k);
std::vector<std::uint32_t> listener_keys(TriggerKey k);

enum class CommandActivationMode : std::uint8_t { DoubleTap, DedicatedKey };
enum class ActivationPolicy : std::uint8_t { Smart, Relaxed, Strict };
enum class ApiMode : std::uint8_t { MarLune };
enum class IslandLayoutMode : std::uint8_t { TopCenter, Docked, Freeform };
enum class IslandDockEdge : std::uint8_t { Top, Bottom, Left, Right };

std::string_view stored_name(CommandActivationMode m);
std::string_view log_name(CommandActivationMode m);  // "DoubleTap"
std::string_view stored_name(ActivationPolicy p);
std::string_view log_name(ActivationPolicy p);  // "Smart"
std::string_view stored_name(IslandLayoutMode m);
std::string_view stored_name(IslandDockEdge e);

struct IslandFreeformPosition {
  double x = 0.0;
  double y = 0.0;
  bool operator==(const IslandFreeformPosition&) const = default;
};

struct IslandLayout {
  IslandLayoutMode mode = IslandLayoutMode::TopCenter;
  IslandDockEdge dock_edge = IslandDockEdge::Top;
  double dock_offset = 0.0;
  std::optional<IslandFreeformPosition> freeform_position;
  bool snap_enabled = true;
  bool operator==(const IslandLayout&) const = default;
};

struct SettingsError {
  enum class Kind { Io, Json, ConfigDir };
  Kind kind;
  std::string detail;
  // "IO error: {}", "JSON error: {}" or "Failed to get config directory".
  std::string message() const;
};

// The speech service's built-in base address: MARLUNE_SERVER_URL when set, else the build's.
std::string builtin_server_url();

struct Settings {
  ApiMode api_mode = ApiMode::MarLune;
  std::string marlune_server_url = builtin_server_url();
  std::uint32_t silence_threshold_ms = 700;
  std::uint64_t api_timeout_secs = 30;
  TriggerKey hotkey_trigger = TriggerKey::AltRight;
  TriggerKey long_record_key = TriggerKey::Space;
  CommandActivationMode command_activation = CommandActivationMode::DoubleTap;
  TriggerKey command_key = TriggerKey::MetaLeft;
  bool command_mode_enabled = true;
  std::optional<std::string> selected_microphone;
  std::optional<std::string> device_id;
  bool analytics_enabled = true;
  ActivationPolicy activation_policy = ActivationPolicy::Smart;
  IslandLayout island_layout;
  std::unordered_map<std::string, bool> onboarding_completed_users;
  std::vector<hotword::Hotword> user_hotwords;
  // Legacy flag: read, never written, dropped by load().
  std::optional<bool> onboarding_completed;

  bool operator==(const Settings&) const = default;

  // "settings.json" in the program's configuration folder, which it creates. Any thread.
  static Result<std::filesystem::path, SettingsError> config_path();
  // Reads the file, writing the defaults when there is none; anything but a regular file (after
  // symlinks) fails as Io without being opened for reading. Any thread; blocks on the disk.
  static Result<Settings, SettingsError> load();
  // Writes the whole record, whole or not at all; a failure is also logged as an ERROR naming
  // the path. Callers hold the settings mutex.
  Result<void, SettingsError> save() const;
};

// After a failed load, before the defaults are saved: moves whatever stands at the settings path
// (an unreadable file, a directory, a link to a device) aside as "settings.json.bad", replacing
// an older one, with a WARN line naming `error`. Start-up thread; blocks on the disk.
void keep_unreadable_aside(const SettingsError& error);

// Reading rules shared by the file and by command arguments.
json::Read<Settings> read_settings(const json::Value& v);
json::Read<IslandLayout> read_island_layout(const json::Value& v);
json::Read<TriggerKey> read_trigger_key(const json::Value& v);

// Keys in file order; `onboarding_completed` never written.
nlohmann::ordered_json to_json(const Settings& s);
nlohmann::ordered_json to_json(const IslandLayout& l);
// The file's text: two-space indentation, no final line break.
std::string to_file_text(const Settings& s);

}  // namespace marlune::settings
