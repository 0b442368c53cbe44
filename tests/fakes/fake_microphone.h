#pragma once

// A scripted microphone host. The test describes the devices and what each step answers, then
// feeds samples into the running stream and pulls the device away when it likes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/microphone.h"

namespace marlune::testing {

// The test keeps a FakeMicrophone; hosts and streams share its state, so an audio thread that
// ends after the test's own objects never touches freed memory.
class FakeMicrophoneState : public std::enable_shared_from_this<FakeMicrophoneState> {
 public:
  struct Device {
    std::string id;
    std::optional<std::string> name;
    bool has_input_config = true;
    platform::InputConfig config{48000, 1, platform::SampleFormat::F32};
  };

  // The script; set before the manager opens a host.
  std::vector<Device> devices;
  std::optional<std::string> default_id;
  std::optional<std::string> host_error;    // the host cannot be opened
  std::optional<std::string> list_error;    // devices() fails
  std::optional<std::string> config_error;  // default_input_config() fails
  std::optional<std::string> build_error;
  std::optional<std::string> start_error;
  std::function<void()> on_open;  // runs inside the host factory (may throw, may block)
  bool can_watch = true;          // the host reports its devices through watch_devices()
  // Frames the device "captured" that the stream has not delivered yet; captured_frames()
  // answers the delivered ones plus these (nullopt: it cannot tell).
  std::optional<std::uint64_t> undelivered_frames = 0;

  platform::MicrophoneHostFactory factory() {
    return [self = shared_from_this()]() -> Result<std::unique_ptr<platform::MicrophoneHost>, std::string> {
      self->hosts_opened.fetch_add(1);
      if (self->on_open) self->on_open();
      if (self->host_error) return unexpected(*self->host_error);
      return std::unique_ptr<platform::MicrophoneHost>(std::make_unique<Host>(self));
    };
  }

  std::atomic<int> hosts_opened{0};

  // Delivers raw bytes to the running stream as the device would. False without one.
  bool feed_bytes(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    if (!on_data_ || !started_) return false;
    delivered_bytes_ += bytes.size();
    on_data_(bytes);
    return true;
  }
  // Reports the scripted devices to the watching host again, as after a change.
  bool announce() {
    std::lock_guard lock(mutex_);
    if (!on_devices_) return false;
    on_devices_(snapshot());
    return true;
  }
  // The latencies the stream was asked for, in order.
  std::vector<platform::CaptureLatency> latencies() const {
    std::lock_guard lock(mutex_);
    return latencies_;
  }
  bool feed(std::span<const float> samples) {
    return feed_bytes({reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size() * sizeof(float)});
  }
  bool feed_i16(std::span<const std::int16_t> samples) {
    return feed_bytes({reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size() * sizeof(std::int16_t)});
  }
  // The device goes away.
  bool unplug(const std::string& text = "device removed") {
    std::lock_guard lock(mutex_);
    if (!on_error_) return false;
    on_error_(text);
    return true;
  }

  std::optional<std::string> opened_id() const {
    std::lock_guard lock(mutex_);
    return opened_id_;
  }
  bool stream_running() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  // Waits until no stream is open (the audio thread released it).
  bool wait_stream_closed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return closed_cv_.wait_for(lock, timeout, [&] { return !stream_open_; });
  }

 private:
  class Stream final : public platform::InputStream {
   public:
    Stream(std::shared_ptr<FakeMicrophoneState> mic, std::uint64_t generation)
        : mic_ptr_(std::move(mic)), mic_(*mic_ptr_), generation_(generation) {}
    ~Stream() override {
      std::lock_guard lock(mic_.mutex_);
      // A dropped manager's stream may go after its successor opened one: that one stays.
      if (generation_ != mic_.stream_generation_) return;
      mic_.on_data_ = nullptr;
      mic_.on_error_ = nullptr;
      mic_.started_ = false;
      mic_.stream_open_ = false;
      mic_.closed_cv_.notify_all();
    }
    Result<void, std::string> start() override {
      if (mic_.start_error) return unexpected(*mic_.start_error);
      std::lock_guard lock(mic_.mutex_);
      mic_.started_ = true;
      return {};
    }
    // Also called from inside the data callback, which runs under the state's lock.
    void set_latency(platform::CaptureLatency latency) override {
      std::unique_lock lock(mic_.mutex_, std::defer_lock);
      if (mic_.feeding_thread_.load() != std::this_thread::get_id()) lock.lock();
      if (mic_.latencies_.empty() ? latency != platform::CaptureLatency::Standby : mic_.latencies_.back() != latency)
        mic_.latencies_.push_back(latency);
    }
    std::optional<std::uint64_t> captured_frames() override {
      std::lock_guard lock(mic_.mutex_);
      if (!mic_.undelivered_frames) return std::nullopt;
      return mic_.delivered_bytes_ / mic_.frame_bytes_ + *mic_.undelivered_frames;
    }

   private:
    std::shared_ptr<FakeMicrophoneState> mic_ptr_;
    FakeMicrophoneState& mic_;
    std::uint64_t generation_;
  };

  class Host final : public platform::MicrophoneHost {
   public:
    explicit Host(std::shared_ptr<FakeMicrophoneState> mic) : mic_ptr_(std::move(mic)), mic_(*mic_ptr_) {}
    ~Host() override {
      std::lock_guard lock(mic_.mutex_);
      if (mic_.watching_host_ == this) mic_.on_devices_ = nullptr;
    }
    Result<std::vector<platform::InputDevice>, std::string> devices() override {
      if (mic_.list_error) return unexpected(*mic_.list_error);
      std::vector<platform::InputDevice> out;
      for (const auto& d : mic_.devices) out.push_back({d.id, d.name, d.has_input_config});
      return out;
    }
    std::optional<platform::InputDevice> default_input() override { return mic_.default_device(); }
    Result<platform::InputConfig, std::string> default_input_config(const platform::InputDevice& device) override {
      if (mic_.config_error) return unexpected(*mic_.config_error);
      for (const auto& d : mic_.devices) {
        if (d.id == device.id) return d.config;
      }
      return unexpected(std::string("no such device"));
    }
    Result<std::unique_ptr<platform::InputStream>, std::string> build_input_stream(
        const platform::InputDevice& device, const platform::InputConfig& config, platform::InputDataCallback on_data,
        platform::InputErrorCallback on_error) override {
      if (mic_.build_error) return unexpected(*mic_.build_error);
      std::lock_guard lock(mic_.mutex_);
      mic_.on_data_ = [&mic = mic_, fn = std::move(on_data)](std::span<const std::uint8_t> bytes) {
        mic.feeding_thread_.store(std::this_thread::get_id());
        fn(bytes);
        mic.feeding_thread_.store(std::thread::id());
      };
      mic_.on_error_ = std::move(on_error);
      mic_.opened_id_ = device.id;
      mic_.stream_open_ = true;
      mic_.delivered_bytes_ = 0;
      mic_.latencies_.clear();
      mic_.frame_bytes_ = config.channels * (config.format == platform::SampleFormat::F32 ? 4u : 2u);
      return std::unique_ptr<platform::InputStream>(std::make_unique<Stream>(mic_ptr_, ++mic_.stream_generation_));
    }
    bool watch_devices(platform::DeviceWatchCallback on_change) override {
      if (!mic_.can_watch) return false;
      std::lock_guard lock(mic_.mutex_);
      mic_.on_devices_ = std::move(on_change);
      mic_.watching_host_ = this;
      mic_.on_devices_(mic_.snapshot());
      return true;
    }

   private:
    std::shared_ptr<FakeMicrophoneState> mic_ptr_;
    FakeMicrophoneState& mic_;
  };

  std::optional<platform::InputDevice> default_device() const {
    if (!default_id) return std::nullopt;
    for (const auto& d : devices) {
      if (d.id == *default_id) return platform::InputDevice{d.id, d.name, d.has_input_config};
    }
    return std::nullopt;
  }
  platform::DeviceSnapshot snapshot() const {
    platform::DeviceSnapshot s;
    for (const auto& d : devices) s.devices.push_back({d.id, d.name, d.has_input_config});
    s.default_input = default_device();
    return s;
  }

  mutable std::mutex mutex_;
  platform::InputDataCallback on_data_;
  platform::DeviceWatchCallback on_devices_;
  const void* watching_host_ = nullptr;  // the host whose watch on_devices_ is
  std::uint64_t stream_generation_ = 0;   // the newest stream's
  std::vector<platform::CaptureLatency> latencies_;
  std::uint64_t delivered_bytes_ = 0;
  std::uint64_t frame_bytes_ = 4;
  std::atomic<std::thread::id> feeding_thread_;
  platform::InputErrorCallback on_error_;
  std::optional<std::string> opened_id_;
  bool started_ = false;
  bool stream_open_ = false;
  std::condition_variable closed_cv_;
};

struct FakeMicrophone {
  std::shared_ptr<FakeMicrophoneState> state = std::make_shared<FakeMicrophoneState>();
  FakeMicrophoneState* operator->() const { return state.get(); }
};

}  // namespace marlune::testing
