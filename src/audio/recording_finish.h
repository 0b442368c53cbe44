#pragma once

// The end of a recording: the first channel at the device rate becomes a 16 kHz mono PCM16
// WAV file in memory (sinc resampling, peak normalisation, silence trim, too-short checks).

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "audio/audio_error.h"
#include "common/result.h"

namespace marlune::audio {

inline constexpr float kMinRecordingSeconds = 0.5F;

// `mono` holds the first channel of a recording made with `device_channels` channels.
Result<std::vector<std::uint8_t>, AudioError> finish_recording(std::span<const float> mono,
                                                               std::uint32_t sample_rate,
                                                               std::uint16_t device_channels);
// The same for a recording handed over whole: its samples are released block by block as the
// pipeline reads them, so the stop never holds the recording twice.
Result<std::vector<std::uint8_t>, AudioError> finish_recording(std::deque<float> mono, std::uint32_t sample_rate,
                                                               std::uint16_t device_channels);

// Steps of the pipeline, exposed for tests and the benchmark.
Result<std::vector<float>, AudioError> resample_to_16k(std::span<const float> mono, std::uint32_t sample_rate);
void normalize_peak(std::vector<float>& samples);
// The kept range [first, last) of 16 kHz samples.
struct TrimRange {
  std::size_t first = 0;
  std::size_t last = 0;
};
TrimRange trim_silence(std::span<const float> samples);
Result<std::vector<std::uint8_t>, AudioError> encode_wav(std::span<const float> samples);

}  // namespace marlune::audio
