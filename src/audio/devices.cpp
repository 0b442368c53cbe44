/*
 * Builds the list of selectable microphones as (name, is default) pairs and as a JSON array. A
 * snapshot held by the running capture is preferred; without one, a detached worker opens a host
 * and enumerates while the caller waits for a limited time. Both routes end in `device_list`, so
 * filtering and default marking are the same for each. A host that fails, throws or answers too
 * late gives an empty list, which callers cannot tell from a system without microphones.
 */
#include "audio/devices.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "audio/capture.h"
#include "audio/thread_spawn.h"
#include "common/log.h"

namespace marlune::audio {
namespace {

using log::capture_log;

DeviceList enumerate(const platform::MicrophoneHostFactory& open_host) {
  auto host = open_host();
  if (!host) return {};
  platform::DeviceSnapshot snapshot;
  snapshot.default_input = (*host)->default_input();
  auto devices = (*host)->devices();
  if (!devices) return {};
  snapshot.devices = std::move(*devices);
  return device_list(snapshot);
}

// Its own thread and its own connection: nothing is shared with a running capture. The caller
// waits at most `patience`; the worker owns what it fills.
DeviceList enumerate_on_worker(const DeviceListing& how) {
  struct Pending {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    DeviceList list;
  };
  auto pending = std::make_shared<Pending>();
  spawn_detached([pending, open_host = how.open_host] {
    // Filled without the mutex held: `wait_for` must take that mutex again to return, so a slow
    // enumeration under the lock would keep the caller past `patience`.
    DeviceList list;
    try {
      list = enumerate(open_host);
    } catch (const std::exception& e) {
      capture_log().error("list_input_devices panicked: {}", e.what());
      list.clear();
    } catch (...) {
      capture_log().error("list_input_devices panicked: {}", "Unknown panic");
      list.clear();
    }
    std::lock_guard lock(pending->mutex);
    pending->list = std::move(list);
    pending->done = true;
    pending->cv.notify_all();
  });
  std::unique_lock lock(pending->mutex);
  // The predicate covers a worker that finishes before the wait begins, whose notification would
  // otherwise be missed.
  if (!pending->cv.wait_for(lock, how.patience, [&] { return pending->done; })) {
    capture_log().warn("list_input_devices: the sound server did not answer within {} ms", how.patience.count());
    return {};
  }
  return std::move(pending->list);
}

}  // namespace

nlohmann::ordered_json to_json(const AudioDeviceInfo& d) {
  nlohmann::ordered_json j;
  j["name"] = d.name;
  j["is_default"] = d.is_default;
  return j;
}

DeviceList device_list(const platform::DeviceSnapshot& snapshot) {
  std::optional<std::string> default_name;
  if (snapshot.default_input) default_name = snapshot.default_input->name;
  DeviceList list;
  for (const auto& d : snapshot.devices) {
    if (!d.has_input_config || !d.name) continue;
    // Without a named default input, every entry gets false.
    list.emplace_back(*d.name, default_name && *d.name == *default_name);
  }
  return list;
}

DeviceList list_input_devices(const DeviceListing& how) {
  capture_log().info("list_input_devices: enumerating audio input devices...");
  // The running capture already holds a connection that the server keeps informed.
  auto snapshot = current_input_devices();
  // A snapshot with no devices still counts as an answer and gives an empty list; only a missing
  // snapshot starts the worker.
  DeviceList list = snapshot ? device_list(*snapshot) : enumerate_on_worker(how);
  capture_log().info("list_input_devices: found {} device(s)", list.size());
  return list;
}

Result<nlohmann::ordered_json, std::string> list_audio_devices(const DeviceListing& how) {
  nlohmann::ordered_json reply = nlohmann::ordered_json::array();
  for (const auto& [name, is_default] : list_input_devices(how)) {
    reply.push_back(to_json(AudioDeviceInfo{name, is_default}));
  }
  return reply;
}

}  // namespace marlune::audio
