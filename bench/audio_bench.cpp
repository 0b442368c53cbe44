// Speed and memory of the audio path:
//  - the stop pipeline on 10 minutes of 48 kHz mono speech-like audio (goal: 200× real time on
//    one core);
//  - CPU and wake-ups of the capture in hot standby (goal: under 1 % of a core), on the
//    session's sound server or, without one, on a private PulseAudio server (null source,
//    48 kHz mono);
//  - bytes held per minute of recording (48 kHz stereo device), and after its stop.
// Usage: build/bench/audio_bench [minutes of audio, default 10]

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <random>
#include <thread>

#include "audio/capture.h"
#include "audio/recording_finish.h"
#include "audio/pulse_server.h"
#include "fakes/fake_microphone.h"

using namespace marlune;
using namespace std::chrono;

namespace {

// Syllables of a few harmonics under a slow pitch glide, with pauses and a faint noise floor.
std::vector<float> speech_like(double seconds, std::uint32_t rate) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> syllable_len(0.12, 0.32), pause_len(0.04, 0.45), pitch(95.0, 210.0);
  std::normal_distribution<float> noise(0.0F, 0.001F);
  const auto n = static_cast<std::size_t>(seconds * rate);
  std::vector<float> out(n);
  std::size_t at = 0;
  while (at < n) {
    auto len = static_cast<std::size_t>(syllable_len(rng) * rate);
    double f0 = pitch(rng);
    double phase = 0.0;
    for (std::size_t i = 0; i < len && at + i < n; ++i) {
      double t = static_cast<double>(i) / static_cast<double>(len);
      double env = std::sin(3.14159265358979 * t);
      double f = f0 * (1.0 + 0.15 * t);
      phase += 2.0 * 3.14159265358979 * f / rate;
      double v = 0.0;
      for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / (h * (h > 3 ? 2.0 : 1.0));
      out[at + i] = static_cast<float>(0.3 * env * v) + noise(rng);
    }
    at += len;
    auto gap = static_cast<std::size_t>(pause_len(rng) * rate);
    for (std::size_t i = 0; i < gap && at + i < n; ++i) out[at + i] = noise(rng);
    at += gap;
  }
  return out;
}

// Context switches of all this process's threads so far.
long context_switches() {
  long n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        n += std::atol(line.substr(line.find(':') + 1).c_str());
    }
  }
  return n;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void bench_pipeline(double minutes) {
  const double seconds = minutes * 60.0;
  auto audio = speech_like(seconds, 48000);
  std::vector<double> ratios;
  for (int run = 0; run < 3; ++run) {
    // As the stop gets it: the recording handed over whole, released as it is read.
    std::deque<float> recording(audio.begin(), audio.end());
    auto t0 = steady_clock::now();
    auto wav = audio::finish_recording(std::move(recording), 48000, 1);
    double took = duration<double>(steady_clock::now() - t0).count();
    if (!wav) {
      std::printf("stop pipeline failed: %s\n", wav.error().message().c_str());
      return;
    }
    ratios.push_back(seconds / took);
    std::printf("stop pipeline run %d: %.0f s of 48 kHz mono in %.3f s -> %.0fx real time (WAV %zu bytes)\n", run + 1,
                seconds, took, seconds / took, wav->size());
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("stop pipeline: median %.0fx real time (goal: at least 200x)\n", ratios[1]);
}

void bench_standby() {
  std::unique_ptr<testing::PulseServer> server;
  auto m = audio::AudioManager::create(std::nullopt);
  const char* where = "the session's sound server";
  if (!m) {
    std::string why;
    server = testing::PulseServer::start(
        {"load-module module-null-source source_name=mic rate=48000 channels=1", "set-default-source mic"}, why);
    if (!server) {
      std::printf("hot standby: no sound server (%s)\n", why.c_str());
      return;
    }
    where = "a private PulseAudio server";
    m = audio::AudioManager::create(std::nullopt);
  }
  if (!m) {
    std::printf("hot standby: %s\n", m.error().message().c_str());
    return;
  }
  std::this_thread::sleep_for(2s);
  const double window = 20.0;
  double c0 = cpu_seconds();
  long s0 = context_switches();
  auto t0 = steady_clock::now();
  std::this_thread::sleep_for(duration<double>(window));
  double cpu = cpu_seconds() - c0;
  long switches = context_switches() - s0;
  double wall = duration<double>(steady_clock::now() - t0).count();
  std::printf("hot standby on %s: %.3f %% of a core and %.1f wake-ups/s over %.0f s, level %.4f\n", where,
              100.0 * cpu / wall, static_cast<double>(switches) / wall, wall, (*m)->get_rms());
  m->reset();
}

// Bytes the allocator has handed out, mapped blocks included.
double heap_in_use() {
  auto mi = mallinfo2();
  return static_cast<double>(mi.uordblks) + static_cast<double>(mi.hblkhd);
}

void bench_memory() {
  testing::FakeMicrophone mic;
  mic->devices = {{"mic", "Bench", true, {48000, 2, platform::SampleFormat::F32}}};
  mic->default_id = "mic";
  auto m = audio::AudioManager::create(std::nullopt, mic->factory());
  if (!m) return;
  std::vector<float> buffer(2 * 480, 0.1F);  // 10 ms of stereo
  const double before = heap_in_use();
  if (!(*m)->start()) return;
  for (int i = 0; i < 6000; ++i) mic->feed(buffer);  // one minute
  const double held = heap_in_use() - before;
  std::printf("recording memory: %.2f MB held per minute of 48 kHz stereo (one channel kept: %.2f MB of samples; "
              "all channels would be %.2f MB)\n",
              held / 1e6, 48000.0 * 60 * 4 / 1e6, 2 * 48000.0 * 60 * 4 / 1e6);
  auto wav = (*m)->stop();
  const double after_stop = heap_in_use() - before;
  std::printf("after the stop: %.3f MB held besides the %.2f MB WAV the stop handed over (the recording's last "
              "2048 samples, kept for the spectrum, are 0.008 MB)\n",
              (after_stop - static_cast<double>(wav ? wav->capacity() : 0)) / 1e6,
              static_cast<double>(wav ? wav->size() : 0) / 1e6);
  m->reset();
  mic->wait_stream_closed(5s);
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
  if (minutes <= 0) minutes = 10.0;
  bench_pipeline(minutes);
  bench_standby();
  bench_memory();
  return 0;
}
