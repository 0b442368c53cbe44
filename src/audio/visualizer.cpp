#include "audio/visualizer.h"

#include <chrono>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "audio/samples.h"

namespace marlune::audio {

nlohmann::json json_f32(float value) {
  if (!std::isfinite(value)) return 0.0;
  // fmt writes the shortest text that reads back as the same float.
  return std::strtod(fmt::format("{}", value).c_str(), nullptr);
}

nlohmann::json visualizer_payload(float rms, const Spectrum& spectrum) {
  nlohmann::json bands = nlohmann::json::array();
  for (float v : spectrum) bands.push_back(json_f32(v));
  return {{"rms", json_f32(rms)}, {"spectrum", std::move(bands)}};
}

bool visualizer_turn(SpectrumAnalyzer& analyzer, const VisualizerSources& sources) {
  if (!sources.is_recording()) return false;
  auto samples = sources.recent_samples(kFftSize);
  if (!samples || samples->empty()) return true;
  Spectrum spectrum = analyzer.analyze(*samples);
  float rms = tail_rms(*samples);
  try {
    sources.emit(kVisualizerEvent, visualizer_payload(rms, spectrum));
  } catch (const std::exception&) {
    // A page that cannot take the update misses one frame.
  }
  return true;
}

VisualizerThread::VisualizerThread(VisualizerSources sources, Clock& clock) : sources_(std::move(sources)) {
  if (!sources_.capturing) sources_.capturing = &capture_running;
  worker_ = std::make_unique<OnDemandWorker>(clock, std::chrono::milliseconds(50), [this] {
    const bool recording = visualizer_turn(analyzer_, sources_);
    // The flag may be set a little after the capture started, or cleared before it stopped.
    return recording || sources_.capturing();
  });
  capture_starts_ = on_capture_started([this] { wake(); });
}

void VisualizerThread::wake() { worker_->wake(); }

VisualizerThread::~VisualizerThread() {
  capture_starts_ = CaptureSubscription();
  worker_.reset();
}

}  // namespace marlune::audio
