#include "audio/devices.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <thread>

#include "common/log.h"
#include "platform/linux/pulse_microphone.h"

namespace marlune::audio {
namespace {

spdlog::logger& capture_log() { return log::get("marlune_lib::audio::capture"); }

using DeviceList = std::vector<std::pair<std::string, bool>>;

DeviceList enumerate(const platform::MicrophoneHostFactory& open_host) {
  DeviceList list;
  auto host = open_host();
  if (!host) return list;
  std::optional<std::string> default_name;
  if (auto d = (*host)->default_input()) default_name = d->name;
  auto devices = (*host)->devices();
  if (!devices) return list;
  for (const auto& d : *devices) {
    if (!d.has_input_config || !d.name) continue;
    list.emplace_back(*d.name, default_name && *d.name == *default_name);
  }
  return list;
}

}  // namespace

nlohmann::ordered_json to_json(const AudioDeviceInfo& d) {
  nlohmann::ordered_json j;
  j["name"] = d.name;
  j["is_default"] = d.is_default;
  return j;
}

DeviceList list_input_devices() { return list_input_devices(&platform::open_pulse_microphone_host); }

DeviceList list_input_devices(const platform::MicrophoneHostFactory& open_host) {
  capture_log().info("list_input_devices: enumerating audio input devices...");
  DeviceList list;
  // Its own thread and its own connection: nothing is shared with a running capture.
  std::thread worker;
  try {
    worker = std::thread([&] {
      try {
        list = enumerate(open_host);
      } catch (const std::exception& e) {
        capture_log().error("list_input_devices panicked: {}", e.what());
        list.clear();
      } catch (...) {
        capture_log().error("list_input_devices panicked: {}", "Unknown panic");
        list.clear();
      }
    });
  } catch (const std::exception&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::exit(101);
  }
  worker.join();
  capture_log().info("list_input_devices: found {} device(s)", list.size());
  return list;
}

Result<nlohmann::ordered_json, std::string> list_audio_devices() {
  return list_audio_devices(&platform::open_pulse_microphone_host);
}

Result<nlohmann::ordered_json, std::string> list_audio_devices(const platform::MicrophoneHostFactory& open_host) {
  nlohmann::ordered_json reply = nlohmann::ordered_json::array();
  for (const auto& [name, is_default] : list_input_devices(open_host)) {
    reply.push_back(to_json(AudioDeviceInfo{name, is_default}));
  }
  return reply;
}

}  // namespace marlune::audio
