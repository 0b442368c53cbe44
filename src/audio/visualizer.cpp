#include "audio/visualizer.h"

#include <chrono>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "audio/samples.h"
#include "shell/shell.h"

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

void visualizer_turn(SpectrumAnalyzer& analyzer, const VisualizerSources& sources) {
  if (!sources.is_recording()) return;
  auto samples = sources.recent_samples(kFftSize);
  if (!samples || samples->empty()) return;
  Spectrum spectrum = analyzer.analyze(*samples);
  float rms = tail_rms(*samples);
  try {
    sources.emit(kVisualizerEvent, visualizer_payload(rms, spectrum));
  } catch (const std::exception&) {
    // A page that cannot take the update misses one frame.
  }
}

VisualizerThread::VisualizerThread(VisualizerSources sources, Clock& clock) : sources_(std::move(sources)) {
  worker_ = std::make_unique<PeriodicWorker>(clock, std::chrono::milliseconds(50),
                                             [this] { visualizer_turn(analyzer_, sources_); });
}

VisualizerThread::VisualizerThread(shell::Shell& shell, std::function<bool()> is_recording,
                                   std::function<std::optional<std::vector<float>>(std::size_t)> recent_samples,
                                   Clock& clock)
    : VisualizerThread(VisualizerSources{std::move(is_recording), std::move(recent_samples),
                                         [&shell](std::string_view event, const nlohmann::json& payload) {
                                           shell.emit(event, payload);
                                         }},
                       clock) {}

VisualizerThread::~VisualizerThread() { worker_.reset(); }

}  // namespace marlune::audio
