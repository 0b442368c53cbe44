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

// A built stream. Destroying it stops it and releases the device.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Result<void, std::string> start() = 0;
};

// Interleaved samples in the stream's format, native byte order. Runs on the backend's I/O
// thread: copy and return.
using InputDataCallback = std::function<void(std::span<const std::uint8_t> bytes)>;
// The stream failed or its device went away; the text is the backend's own.
using InputErrorCallback = std::function<void(const std::string& error)>;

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
};

// Opens the system's default audio host; the error text says why it is unavailable.
using MicrophoneHostFactory = std::function<Result<std::unique_ptr<MicrophoneHost>, std::string>()>;

}  // namespace marlune::platform
