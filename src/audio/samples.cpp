/*
 * Converts between device sample bytes, floats and 16-bit PCM, and offers a light resampler and a
 * level measure. `converter_for` picks the function that suits a device format, and the converters
 * append to the caller's vector without touching what it already holds. On the way out,
 * `append_pcm16_le` sends each sample through `to_pcm16`, so clamping and rounding are decided in
 * one place. The functions keep no state between calls.
 */
#include "audio/samples.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace marlune::audio {
namespace {

constexpr float kI16Scale = 1.0F / 32768.0F;

// Bytes after the last whole sample are ignored. `memcpy` is used because the byte buffer need not
// be aligned for 16-bit access.
void convert_i16(std::span<const std::uint8_t> bytes, std::vector<float>& out) {
  std::size_t n = bytes.size() / sizeof(std::int16_t);
  std::size_t base = out.size();
  out.resize(base + n);
  for (std::size_t i = 0; i < n; ++i) {
    std::int16_t v;
    std::memcpy(&v, bytes.data() + i * sizeof v, sizeof v);
    out[base + i] = static_cast<float>(v) * kI16Scale;
  }
}

void convert_u16(std::span<const std::uint8_t> bytes, std::vector<float>& out) {
  std::size_t n = bytes.size() / sizeof(std::uint16_t);
  std::size_t base = out.size();
  out.resize(base + n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint16_t v;
    std::memcpy(&v, bytes.data() + i * sizeof v, sizeof v);
    // Unsigned samples are centred on 32768: 0 becomes -1.0, 32768 becomes 0.0.
    out[base + i] = (static_cast<float>(v) - 32768.0F) * kI16Scale;
  }
}

void convert_f32(std::span<const std::uint8_t> bytes, std::vector<float>& out) {
  std::size_t n = bytes.size() / sizeof(float);
  std::size_t base = out.size();
  out.resize(base + n);
  // The guard keeps possibly null pointers of empty buffers away from `memcpy`.
  if (n > 0) std::memcpy(out.data() + base, bytes.data(), n * sizeof(float));
}

}  // namespace

Result<SampleConverter, std::string> converter_for(platform::SampleFormat format) {
  switch (format) {
    case platform::SampleFormat::I16: return &convert_i16;
    case platform::SampleFormat::U16: return &convert_u16;
    case platform::SampleFormat::F32: return &convert_f32;
    default: return unexpected(fmt::format("Unsupported format: {}", platform::short_name(format)));
  }
}

std::size_t sample_bytes(platform::SampleFormat format) {
  // Any format other than F32 counts as two bytes, so the answer holds only for formats that
  // `converter_for` accepts.
  return format == platform::SampleFormat::F32 ? sizeof(float) : sizeof(std::int16_t);
}

std::int16_t to_pcm16(float x) {
  float v = std::clamp(x * 32767.0F, -32768.0F, 32767.0F);
  // Casting NaN to an integer is undefined, so it becomes silence.
  if (std::isnan(v)) return 0;
  return static_cast<std::int16_t>(v);  // truncates toward zero
}

std::vector<float> resample_linear(std::span<const float> m, std::uint32_t sample_rate) {
  const double ratio = static_cast<double>(kTargetRate) / static_cast<double>(sample_rate);
  const std::size_t n = m.size();
  const auto out_len = static_cast<std::size_t>(static_cast<double>(n) * ratio);
  std::vector<float> out(out_len);
  for (std::size_t i = 0; i < out_len; ++i) {
    // Position of output sample `i` in the input. From 8000 Hz the ratio is 2, so `i` = 1 falls on
    // 0.5 and averages `m[0]` and `m[1]`; the last output has no right neighbour and repeats the
    // final sample.
    double p = static_cast<double>(i) / ratio;
    auto k = static_cast<std::size_t>(p);
    auto f = static_cast<float>(p - static_cast<double>(k));
    if (k + 1 < n) {
      out[i] = m[k] * (1.0F - f) + m[k + 1] * f;
    } else if (k < n) {
      out[i] = m[k];
    } else {
      out[i] = 0.0F;
    }
  }
  return out;
}

void append_pcm16_le(std::span<const float> samples, std::vector<std::uint8_t>& out) {
  out.reserve(out.size() + samples.size() * 2);
  for (float x : samples) {
    // Unsigned, so that the shift gives the plain high byte: -2 becomes 0xFFFE and is stored as
    // FE, FF.
    auto v = static_cast<std::uint16_t>(to_pcm16(x));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
}

float tail_rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0F;
  std::size_t n = std::min<std::size_t>(1024, samples.size());
  float sum = 0.0F;
  for (float x : samples.last(n)) sum += x * x;
  return std::sqrt(sum / static_cast<float>(n));
}

}  // namespace marlune::audio
