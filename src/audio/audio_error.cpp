/*
 * Words the audio failures and recognises the refusal of a dead stream. That refusal has no kind
 * of its own: it is a BuildStream error with one fixed detail text.
 */
#include "audio/audio_error.h"

#include <fmt/format.h>

namespace marlune::audio {
namespace {

constexpr const char* kDisconnectedText = "音频设备已断开，请检查麦克风连接";

}  // namespace

AudioError AudioError::disconnected() { return build_stream(kDisconnectedText); }

// Compares the whole value, because the kind alone would also match other BuildStream errors.
bool is_disconnected(const AudioError& e) { return e == AudioError::disconnected(); }

std::string AudioError::message() const {
  switch (kind) {
    case Kind::NoInputDevice: return "No input device available";
    case Kind::DefaultConfig: return fmt::format("Failed to get default input config: {}", detail);
    case Kind::BuildStream: return fmt::format("Failed to build input stream: {}", detail);
    case Kind::EncodeWav: return fmt::format("Failed to encode WAV: {}", detail);
    case Kind::ThreadError: return fmt::format("Audio thread error: {}", detail);
    case Kind::TooShort:
      // One decimal is kept: 0.5 reads "< 0.5s".
      return fmt::format("Recording too short (< {:.1f}s), discarded to avoid ASR hallucination", min_seconds);
  }
  return "Audio error";
}

}  // namespace marlune::audio
