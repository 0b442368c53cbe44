#pragma once

// The island's live spectrum: 24 bands over seven octaves of a 512-point Hann-windowed FFT,
// normalised so that the loudest band reads 1.0.

#include <array>
#include <cstddef>
#include <memory>
#include <span>

namespace marlune::audio {

inline constexpr std::size_t kFftSize = 512;
inline constexpr std::size_t kBands = 24;

using Spectrum = std::array<float, kBands>;

class SpectrumAnalyzer {
 public:
  SpectrumAnalyzer();
  ~SpectrumAnalyzer();
  SpectrumAnalyzer(const SpectrumAnalyzer&) = delete;
  SpectrumAnalyzer& operator=(const SpectrumAnalyzer&) = delete;

  // Uses the last 512 samples; fewer give 24 zeros.
  Spectrum analyze(std::span<const float> samples);

  const std::array<std::size_t, kBands + 1>& band_edges() const { return band_edges_; }

 private:
  struct Plan;
  std::unique_ptr<Plan> plan_;
  std::array<float, kFftSize> window_{};
  std::array<std::size_t, kBands + 1> band_edges_{};
};

}  // namespace marlune::audio
