#pragma once

// The input devices the user can pick for the `selected_microphone` setting.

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

// (name, is default) in the system's order. Never fails: any failure gives an empty list.
std::vector<std::pair<std::string, bool>> list_input_devices();
std::vector<std::pair<std::string, bool>> list_input_devices(const platform::MicrophoneHostFactory& open_host);

// The `list_audio_devices` command: [{"name": ..., "is_default": ...}, ...]. Never fails.
Result<nlohmann::ordered_json, std::string> list_audio_devices();
Result<nlohmann::ordered_json, std::string> list_audio_devices(const platform::MicrophoneHostFactory& open_host);

}  // namespace marlune::audio
