#pragma once

// What the newest manager's capture offers to callers that must never wait for its audio
// thread: the level, the device list, a live level on demand; and the process-wide capture
// activity the visualizer sleeps on.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "audio/streaming_flush.h"
#include "platform/microphone.h"

namespace marlune::audio {

// The device list one capture's host reports.
struct DeviceBox {
  std::mutex mutex;
  std::optional<platform::DeviceSnapshot> snapshot;
};

// What one capture publishes. The stream pointer is valid while the capture is published.
struct PublishedCapture {
  std::uint64_t id = 0;
  std::shared_ptr<CaptureShared> shared;
  platform::InputStream* stream = nullptr;
  std::shared_ptr<DeviceBox> devices;
};

// Audio threads: makes this capture the newest one.
void publish_capture(PublishedCapture capture);
// Audio threads, before the stream goes: withdraws the capture if it is still the newest.
void withdraw_capture(std::uint64_t id);
// Input callback: the newest level, when `id` is the newest capture.
void publish_level(std::uint64_t id, float level);
// The error callback: the device went away.
void drop_level(std::uint64_t id);

// Until when a live level was asked for; the input callback returns to standby after it.
bool level_wanted_now();

// Audio threads: a capture started or ended.
void count_capture_started();
void count_capture_ended();

// A dead capture's device is offered again: runs the on_device_returned() callbacks.
void announce_device_returned();

}  // namespace marlune::audio
