#pragma once

// The microphone on the PulseAudio client API (PipeWire's PulseAudio server serves it too).
// Sources are the input devices, monitors of outputs excluded; a stream that fails or is
// killed (its source went away, the server ended) is reported through the error callback.

#include <memory>
#include <string>

#include "common/result.h"
#include "platform/microphone.h"

namespace marlune::platform {

// Connects to the user's sound server (never starts one); waits at most 3 s.
Result<std::unique_ptr<MicrophoneHost>, std::string> open_pulse_microphone_host();

}  // namespace marlune::platform
