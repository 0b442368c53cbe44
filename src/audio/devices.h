#pragma once

// The input devices the user can pick for the `selected_microphone` setting.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "platform/microphone.h"

namespace marlune::audio {

struct AudioDeviceInfo {
  std::string name;
  bool is_default = false;
  bool operator==(const AudioDeviceInfo&) const = default;
};

nlohmann::ordered_json to_json(const AudioDeviceInfo& d);

using DeviceList = std::vector<std::pair<std::string, bool>>;

// (name, is default) of a snapshot in its order: devices without input or without a name are
// left out; every device named like the default one is a default.
DeviceList device_list(const platform::DeviceSnapshot& snapshot);

// Where the list comes from when no manager runs: a connection of its own on a worker thread,
// waited for at most `patience` (an empty list after that, the worker finishing on its own).
struct DeviceListing {
  platform::MicrophoneHostFactory open_host = &platform::open_microphone_host;
  std::chrono::milliseconds patience{100};
};

// (name, is default) in the system's order, from the running capture's connection when a
// manager runs, else as `how` says. Never fails: any failure gives an empty list. Any thread;
// waits at most `how.patience`.
DeviceList list_input_devices(const DeviceListing& how = {});

// The `list_audio_devices` command: [{"name": ..., "is_default": ...}, ...]. Never fails.
Result<nlohmann::ordered_json, std::string> list_audio_devices(const DeviceListing& how = {});

}  // namespace marlune::audio
