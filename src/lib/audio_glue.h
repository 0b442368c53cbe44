#pragma once

#include <optional>
#include <string>

namespace marlune {

struct AppState;

// Drops the current audio manager and opens one for `microphone` (none: the default input).
// Holds the audio-manager lock throughout; waits up to 5 s for the capture thread.
void recreate_audio_manager(AppState& state, const std::optional<std::string>& microphone);

}  // namespace marlune
