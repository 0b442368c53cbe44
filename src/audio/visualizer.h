#pragma once

// The visualizer thread: every 50 ms while a recording runs, the level and the 24 spectrum
// bands of the newest recorded samples go to the pages as "audio-visualizer-update". Between
// recordings it sleeps until a capture starts.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/capture.h"
#include "audio/spectrum.h"
#include "common/clock.h"
#include "common/periodic_worker.h"

namespace marlune::audio {

inline constexpr std::string_view kVisualizerEvent = "audio-visualizer-update";

struct VisualizerSources {
  // Reads the recording flag (under its own lock).
  std::function<bool()> is_recording;
  // Holds the audio-manager slot while asking its manager for `count` recent samples
  // (`AudioManager::get_recent_samples`); nullopt when the slot is empty.
  std::function<std::optional<std::vector<float>>(std::size_t count)> recent_samples;
  // Emits to every window; failures are ignored.
  std::function<void(std::string_view event, const nlohmann::json& payload)> emit;
  // Whether a capture runs; empty: any manager's (`capture_running`). While neither this nor
  // the recording flag holds, the thread sleeps.
  std::function<bool()> capturing;
};

// { "rms": ..., "spectrum": [24 numbers] }, each number in its shortest 32-bit form.
nlohmann::json visualizer_payload(float rms, const Spectrum& spectrum);

// A float as the JSON number of its shortest 32-bit decimal form (0.1F is 0.1).
nlohmann::json json_f32(float value);

// One turn of the visualizer; answers whether a recording was running.
bool visualizer_turn(SpectrumAnalyzer& analyzer, const VisualizerSources& sources);

class VisualizerThread {
 public:
  explicit VisualizerThread(VisualizerSources sources, Clock& clock = steady_clock());
  ~VisualizerThread();
  VisualizerThread(const VisualizerThread&) = delete;
  VisualizerThread& operator=(const VisualizerThread&) = delete;

  // Any thread; never waits: a recording may have started, the turns resume. Every capture
  // start of any manager calls it.
  void wake();

 private:
  VisualizerSources sources_;
  SpectrumAnalyzer analyzer_;
  std::unique_ptr<OnDemandWorker> worker_;
  CaptureSubscription capture_starts_;
};

}  // namespace marlune::audio
