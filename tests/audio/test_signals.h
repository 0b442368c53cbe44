/*
 * Makes test tones and turns sample vectors into bytes and back, with simple measures of pitch and
 * level to judge a result by. The functions are free of state and inline or templates, so several
 * test programs can include them.
 */
#pragma once

// Signals and small readers shared by the audio tests and the benchmark.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <span>
#include <vector>

namespace marlune::audio {

// amplitude × sin(2π f t), computed in doubles.
inline std::vector<float> tone(std::size_t n, std::uint32_t rate, float frequency, float amplitude) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i) / rate;
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * t));
  }
  return out;
}

template <class T>
std::vector<std::uint8_t> as_bytes_vec(const std::vector<T>& v) {
  std::vector<std::uint8_t> out(v.size() * sizeof(T));
  // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
  return out;
}

template <class T>
int zero_crossings(std::span<const T> s) {
  int n = 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    // Zero counts as positive, so 1, 0, -1 is one crossing and not two. A full sine cycle gives
    // two.
    if ((s[i - 1] < 0) != (s[i] < 0)) ++n;
  }
  return n;
}
// A template cannot deduce T from a vector, hence these overloads.
inline int zero_crossings(const std::vector<float>& s) { return zero_crossings(std::span<const float>(s)); }
inline int zero_crossings(const std::vector<std::int16_t>& s) {
  return zero_crossings(std::span<const std::int16_t>(s));
}

// The largest magnitude, or 0 for an empty span.
inline float peak(std::span<const float> s) {
  float p = 0.0F;
  for (float x : s) p = std::max(p, std::fabs(x));
  return p;
}

// The PCM16 samples after a 44-byte header.
inline std::vector<std::int16_t> wav_samples(const std::vector<std::uint8_t>& wav) {
  // The input must hold at least 44 bytes, since the unsigned subtraction would wrap around below
  // that.
  std::vector<std::int16_t> out((wav.size() - 44) / 2);
  if (!out.empty()) std::memcpy(out.data(), wav.data() + 44, out.size() * 2);
  return out;
}

// For raw samples without a header; an odd last byte is dropped.
inline std::vector<std::int16_t> pcm_samples(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::int16_t> out(bytes.size() / 2);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

}  // namespace marlune::audio
