#pragma once

// The microphone on the PulseAudio client API (PipeWire's PulseAudio server serves it too).
// Sources are the input devices, monitors of outputs excluded; a stream that fails or is
// killed (its source went away, the server ended) is reported through the error callback.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/microphone.h"

namespace marlune::platform {

// Connects to the user's sound server (never starts one); waits at most 3 s.
Result<std::unique_ptr<MicrophoneHost>, std::string> open_pulse_microphone_host();

// Any thread, no wait. How much a capture stream's fragments hold at each latency on the server
// that names itself `server_name` (its server information's name).
std::chrono::microseconds capture_fragment(CaptureLatency latency, std::string_view server_name);

}  // namespace marlune::platform
