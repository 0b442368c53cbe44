/*
 * Reduces the newest block of samples to relative band levels. The constructor prepares the FFT
 * plan, the window and the band edges once; analyze() then weights the block, transforms it,
 * averages the bin magnitudes between neighbouring edges and, unless the block is nearly silent,
 * divides by the loudest band.
 */
#include "audio/spectrum.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include <kiss_fft.h>

namespace marlune::audio {

struct SpectrumAnalyzer::Plan {
  kiss_fft_cfg cfg = nullptr;
  ~Plan() { kiss_fft_free(cfg); }
};

SpectrumAnalyzer::SpectrumAnalyzer() : plan_(std::make_unique<Plan>()) {
  plan_->cfg = kiss_fft_alloc(static_cast<int>(kFftSize), 0, nullptr, nullptr);
  const float two_pi = 2.0F * std::numbers::pi_v<float>;
  for (std::size_t i = 0; i < kFftSize; ++i) {
    window_[i] = 0.5F * (1.0F - std::cos(two_pi * static_cast<float>(i) / static_cast<float>(kFftSize - 1)));
  }
  // Truncation can make low edges equal: edges 0, 1 and 2 all come out as 2, so the first two
  // bands hold no bin and stay 0.
  for (std::size_t f = 0; f <= kBands; ++f) {
    float exponent = static_cast<float>(f) / static_cast<float>(kBands) * 7.0F;
    auto edge = static_cast<std::size_t>(2.0F * std::pow(2.0F, exponent));
    band_edges_[f] = std::min<std::size_t>(edge, kFftSize / 2);
  }
}

SpectrumAnalyzer::~SpectrumAnalyzer() = default;

Spectrum SpectrumAnalyzer::analyze(std::span<const float> samples) {
  Spectrum bands{};
  if (samples.size() < kFftSize || !plan_->cfg) return bands;
  auto block = samples.last(kFftSize);
  std::vector<kiss_fft_cpx> in(kFftSize);
  std::vector<kiss_fft_cpx> out(kFftSize);
  for (std::size_t i = 0; i < kFftSize; ++i) in[i] = kiss_fft_cpx{block[i] * window_[i], 0.0F};
  kiss_fft(plan_->cfg, in.data(), out.data());

  constexpr std::size_t kHalf = kFftSize / 2;
  std::array<float, kHalf> magnitude{};
  for (std::size_t k = 0; k < kHalf; ++k) {
    // The divisor is the square root of 512, so it has to change together with kFftSize.
    magnitude[k] = std::sqrt(out[k].r * out[k].r + out[k].i * out[k].i) / 22.627417F;
  }
  float max = 0.0F;
  for (std::size_t b = 0; b < kBands; ++b) {
    std::size_t lo = band_edges_[b];
    std::size_t hi = std::min(band_edges_[b + 1], kHalf);
    if (lo < hi) {
      float sum = 0.0F;
      for (std::size_t k = lo; k < hi; ++k) sum += magnitude[k];
      bands[b] = sum / static_cast<float>(hi - lo);
    }
    max = std::max(max, bands[b]);
  }
  // A near-silent block keeps its tiny values: scaling would lift noise to full level, and pure
  // silence would divide by zero.
  if (max > 0.001F) {
    for (float& v : bands) v = std::min(v / max, 1.0F);
  }
  return bands;
}

}  // namespace marlune::audio
