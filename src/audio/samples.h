#pragma once

// Sample arithmetic shared by the capture, the stop pipeline and the streaming chunks.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/microphone.h"

namespace marlune::audio {

inline constexpr std::uint32_t kTargetRate = 16000;

// Appends the device's samples as floats: I16 × 2^-15, U16 (x − 32768) × 2^-15, F32 as is.
using SampleConverter = void (*)(std::span<const std::uint8_t> bytes, std::vector<float>& out);

// The converter of a format, or "Unsupported format: I32" and the like.
Result<SampleConverter, std::string> converter_for(platform::SampleFormat format);

// Bytes of one sample of a format the converters take: 2 for I16 and U16, 4 for F32.
std::size_t sample_bytes(platform::SampleFormat format);

// trunc(clamp(x × 32767, −32768, 32767)).
std::int16_t to_pcm16(float x);

// Appends one float per frame: the first channel of interleaved samples. `phase` is the channel
// index of `samples[0]` and is advanced, so frames may straddle two calls.
template <class Out>
void append_first_channel(std::span<const float> samples, std::uint16_t channels, std::uint16_t& phase, Out& out) {
  if (channels <= 1) {
    out.insert(out.end(), samples.begin(), samples.end());
    return;
  }
  std::size_t i = phase == 0 ? 0 : static_cast<std::size_t>(channels - phase);
  for (; i < samples.size(); i += channels) out.push_back(samples[i]);
  phase = static_cast<std::uint16_t>((phase + samples.size()) % channels);
}

// Linear interpolation to 16 kHz of one block; trunc(n × 16000 ÷ rate) samples.
std::vector<float> resample_linear(std::span<const float> mono, std::uint32_t sample_rate);

// Little-endian PCM16 bytes of `samples`.
void append_pcm16_le(std::span<const float> samples, std::vector<std::uint8_t>& out);

// sqrt(sum of squares ÷ n) of the last min(1024, size) samples; 0 when empty.
float tail_rms(std::span<const float> samples);

}  // namespace marlune::audio
