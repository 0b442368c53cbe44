#pragma once

// The microphone as the operating system offers it: input devices, their default configuration
// and a running input stream. Backends report raw facts; src/audio decides what they mean.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace marlune::platform {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F32", ...
constexpr std::string_view short_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "?";
}

struct InputConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
};

struct InputDevice {
  std::string id;                   // how the backend opens it
  std::optional<std::string> name;  // what the user sees; absent when it cannot be read
  bool has_input_config = false;    // false for output-only devices
};

// How soon a stream hands over what it captured. Standby: seldom, in large blocks, so neither
// this program nor the sound server wakes often while nobody records; Live: about every 10 ms,
// for recordings and a level that follows the voice.
enum class CaptureLatency { Standby, Live };

// A built stream. Destroying it stops it and releases the device. Starts in Standby.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Result<void, std::string> start() = 0;
  // Any thread, the data callback's own included; never waits for the system.
  virtual void set_latency(CaptureLatency latency) = 0;
  // Frames the device has captured since the stream started, counted as the data callback sees
  // them: those delivered so far plus those still on their way. Waits at most 200 ms for the
  // system; nullopt when it cannot tell.
  virtual std::optional<std::uint64_t> captured_frames() = 0;
};

// Interleaved samples in the stream's format, native byte order. Runs on the backend's I/O
// thread: copy and return.
using InputDataCallback = std::function<void(std::span<const std::uint8_t> bytes)>;
// The stream failed or its device went away; the text is the backend's own.
using InputErrorCallback = std::function<void(const std::string& error)>;

// The input devices as the system lists them at one moment.
struct DeviceSnapshot {
  std::vector<InputDevice> devices;          // as devices() answers
  std::optional<InputDevice> default_input;  // as default_input() answers
};
// A new list, or nullopt when the connection to the system is gone. Runs on the backend's
// thread: copy and return.
using DeviceWatchCallback = std::function<void(std::optional<DeviceSnapshot> snapshot)>;

// One connection to the system's audio layer. Used from one thread at a time.
class MicrophoneHost {
 public:
  virtual ~MicrophoneHost() = default;
  // In the order the system lists them.
  virtual Result<std::vector<InputDevice>, std::string> devices() = 0;
  virtual std::optional<InputDevice> default_input() = 0;
  virtual Result<InputConfig, std::string> default_input_config(const InputDevice& device) = 0;
  virtual Result<std::unique_ptr<InputStream>, std::string> build_input_stream(const InputDevice& device,
                                                                               const InputConfig& config,
                                                                               InputDataCallback on_data,
                                                                               InputErrorCallback on_error) = 0;
  // Reports the devices soon after the call and again after every change the system announces,
  // without any periodic work; false when this host cannot watch. At most once per host.
  virtual bool watch_devices(DeviceWatchCallback on_change) = 0;
};

// Opens the system's default audio host; the error text says why it is unavailable.
using MicrophoneHostFactory = std::function<Result<std::unique_ptr<MicrophoneHost>, std::string>()>;

// The system's own audio host (the build picks the implementation). Waits at most 3 s.
Result<std::unique_ptr<MicrophoneHost>, std::string> open_microphone_host();

}  // namespace marlune::platform
