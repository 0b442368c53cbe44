// The audio thread: opens the device, keeps its stream running and serves the manager's requests.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>

#include "audio/capture.h"
#include "audio/recording_finish.h"
#include "audio/samples.h"
#include "audio/thread_spawn.h"
#include "common/log.h"

namespace marlune::audio {
namespace {

spdlog::logger& capture_log() { return log::get("marlune_lib::audio::capture"); }

constexpr const char* kDisconnectedText = "音频设备已断开，请检查麦克风连接";

// The level of the newest manager's microphone, readable without waiting.
std::atomic<std::uint64_t> g_level_owner{0};
std::atomic<float> g_level{0.0F};
std::atomic<std::uint64_t> g_next_thread_id{1};

void release_level(std::uint64_t id) {
  std::uint64_t expected = id;
  if (g_level_owner.compare_exchange_strong(expected, 0)) g_level.store(0.0F);
}

class AudioThread {
 public:
  static Result<std::unique_ptr<AudioThread>, AudioError> create(const std::optional<std::string>& preferred,
                                                                const platform::MicrophoneHostFactory& open_host);
  ~AudioThread() {
    release_level(id_);  // a callback that still runs no longer publishes
    stream_.reset();
    if (!shared_) return;
    // A manager dropped mid-recording: the flush worker ends and the chunk channel closes.
    shared_->is_capturing.store(false);
    shared_->capture_generation.fetch_add(1);
    std::lock_guard lock(shared_->stream_sender_mutex);
    shared_->stream_sender.reset();
  }

  bool stream_dead() const { return shared_->stream_dead.load(); }

  void start_capture() {
    reset_buffers(std::nullopt);
    capture_log().info("Capture started (flag flipped, zero latency)");
  }

  void start_capture_with_streaming(ChunkSender chunks) {
    reset_buffers(std::move(chunks));
    capture_log().info("Capture started with streaming (flag flipped, zero latency)");
    start_flush_worker(config_.sample_rate, shared_);
  }

  Result<WavBytes, AudioError> stop_capture() {
    shared_->is_capturing.store(false);
    shared_->capture_generation.fetch_add(1);
    {
      std::lock_guard lock(shared_->stream_sender_mutex);
      shared_->stream_sender.reset();
    }
    std::vector<float> recording;
    {
      std::lock_guard lock(shared_->buffer_mutex);
      recording.assign(shared_->buffer.begin(), shared_->buffer.end());
    }
    return finish_recording(recording, config_.sample_rate, config_.channels);
  }

  float get_rms() {
    std::lock_guard lock(shared_->recent_buffer_mutex);
    return tail_rms(shared_->recent_buffer);
  }

  std::vector<float> get_recent_samples(std::size_t n) {
    std::lock_guard lock(shared_->buffer_mutex);
    const auto& b = shared_->buffer;
    std::size_t take = std::min(n, b.size());
    return std::vector<float>(b.end() - static_cast<std::ptrdiff_t>(take), b.end());
  }

  void publish_level() {
    g_level.store(0.0F);
    g_level_owner.store(id_);
  }

 private:
  AudioThread() = default;

  void reset_buffers(std::optional<ChunkSender> chunks) {
    // First, so that a flush of the previous recording never takes this one's samples.
    shared_->capture_generation.fetch_add(1);
    {
      std::lock_guard lock(shared_->buffer_mutex);
      shared_->buffer.clear();
    }
    {
      std::lock_guard lock(shared_->stream_sender_mutex);
      shared_->stream_sender = std::move(chunks);
    }
    {
      std::lock_guard lock(shared_->stream_buffer_mutex);
      shared_->stream_buffer.clear();
    }
    {
      std::lock_guard lock(shared_->stream_read_pos_mutex);
      shared_->stream_read_pos = 0;
    }
    shared_->is_capturing.store(true);
  }

  std::uint64_t id_ = 0;
  platform::InputConfig config_;
  std::shared_ptr<CaptureShared> shared_;
  std::unique_ptr<platform::MicrophoneHost> host_;
  std::unique_ptr<platform::InputStream> stream_;  // declared after the host: goes first
};

std::optional<platform::InputDevice> choose_device(platform::MicrophoneHost* host,
                                                   const std::optional<std::string>& preferred) {
  if (!host) return std::nullopt;
  if (preferred) {
    capture_log().info("Looking for preferred device: {}", *preferred);
    if (auto devices = host->devices()) {
      for (const auto& d : *devices) {
        if (d.has_input_config && d.name && *d.name == *preferred) return d;
      }
    }
    capture_log().warn("Preferred device '{}' not found, falling back to default", *preferred);
    return host->default_input();
  }
  if (auto d = host->default_input()) return d;
  capture_log().info("No default input device, trying enumeration fallback...");
  if (auto devices = host->devices()) {
    for (const auto& d : *devices) {
      if (d.has_input_config) return d;
    }
  }
  return std::nullopt;
}

Result<std::unique_ptr<AudioThread>, AudioError> AudioThread::create(const std::optional<std::string>& preferred,
                                                                    const platform::MicrophoneHostFactory& open_host) {
  const auto entered = std::chrono::steady_clock::now();
  capture_log().info("Initializing audio device...");
  capture_log().info("Opening the audio host (sound server)...");
  std::unique_ptr<AudioThread> t(new AudioThread());
  if (auto host = open_host()) {
    t->host_ = std::move(*host);
  } else {
    capture_log().warn("Audio host unavailable: {}", host.error());
  }
  capture_log().info("Enumerating input devices...");

  auto device = choose_device(t->host_.get(), preferred);
  if (!device) {
    capture_log().error("No input device available");
    return unexpected(AudioError::no_input_device());
  }
  capture_log().info("Using input device: {}", device->name.value_or("Unknown"));

  auto config = t->host_->default_input_config(*device);
  if (!config) return unexpected(AudioError::default_config(config.error()));
  t->config_ = *config;
  capture_log().info("Audio config - Rate: {}, Ch: {}, Fmt: {}", config->sample_rate, config->channels,
                     platform::short_name(config->format));

  t->id_ = g_next_thread_id.fetch_add(1);
  t->shared_ = std::make_shared<CaptureShared>();
  t->shared_->recent_buffer.reserve(kRecentSamples);

  auto converter = converter_for(config->format);
  if (!converter) return unexpected(AudioError::default_config(converter.error()));

  auto on_data = [shared = t->shared_, convert = *converter, channels = config->channels, id = t->id_,
                  scratch = std::vector<float>(), phase = std::uint16_t{0}](
                     std::span<const std::uint8_t> bytes) mutable {
    scratch.clear();
    convert(bytes, scratch);
    float level;
    {
      std::lock_guard lock(shared->recent_buffer_mutex);
      auto& recent = shared->recent_buffer;
      recent.insert(recent.end(), scratch.begin(), scratch.end());
      if (recent.size() > kRecentSamples) recent.erase(recent.begin(), recent.end() - kRecentSamples);
      level = tail_rms(recent);
    }
    if (g_level_owner.load(std::memory_order_relaxed) == id) g_level.store(level, std::memory_order_relaxed);
    if (!shared->is_capturing.load()) {
      if (channels > 1) phase = static_cast<std::uint16_t>((phase + scratch.size()) % channels);
      return;
    }
    // Only the first channel is kept: the stop and the chunks use nothing else.
    std::lock_guard lock(shared->buffer_mutex);
    append_first_channel(scratch, channels, phase, shared->buffer);
  };
  auto on_error = [shared = t->shared_, id = t->id_](const std::string& error) {
    capture_log().error("Audio stream error (device likely disconnected): {}", error);
    shared->stream_dead.exchange(true);
    if (g_level_owner.load() == id) g_level.store(0.0F);
  };

  auto stream = t->host_->build_input_stream(*device, *config, std::move(on_data), std::move(on_error));
  if (!stream) return unexpected(AudioError::build_stream(stream.error()));
  t->stream_ = std::move(*stream);
  if (auto started = t->stream_->start(); !started) return unexpected(AudioError::build_stream(started.error()));

  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - entered);
  capture_log().info("Audio stream started in {}ms (hot standby)", ms.count());
  return t;
}

struct CloseOnExit {
  std::shared_ptr<ResponseQueue> responses;
  ~CloseOnExit() { responses->close(); }
};

void run_audio_thread(const std::optional<std::string>& preferred, const platform::MicrophoneHostFactory& open_host,
                      Receiver<AudioRequest> requests, const std::shared_ptr<ResponseQueue>& responses) {
  CloseOnExit close_on_exit{responses};
  capture_log().info("Audio thread starting...");
  std::unique_ptr<AudioThread> state;
  std::optional<std::string> crash;
  try {
    auto created = AudioThread::create(preferred, open_host);
    if (!created) {
      capture_log().error("Failed to create AudioThread: {}", created.error().message());
      responses->send({0, response::Error{created.error()}});
      return;
    }
    state = std::move(*created);
  } catch (const std::exception& e) {
    crash = e.what();
  } catch (...) {
    crash = "Unknown panic in audio initialization";
  }
  if (crash) {
    capture_log().error("AudioThread::new() panicked: {}", *crash);
    responses->send({0, response::Error{AudioError::thread_error(fmt::format("Audio init panic: {}", *crash))}});
    return;
  }
  capture_log().info("AudioThread created and stream running (hot standby)");
  state->publish_level();
  if (!responses->send({0, response::Initialized{}})) return;

  AudioRequest req;
  bool running = true;
  while (running && requests.recv(req) == RecvStatus::Item) {
    const std::uint64_t id = req.id;
    std::visit(
        [&](auto& cmd) {
          using C = std::decay_t<decltype(cmd)>;
          if constexpr (std::is_same_v<C, command::StartCapture> ||
                        std::is_same_v<C, command::StartCaptureWithStreaming>) {
            if (state->stream_dead()) {
              capture_log().error("Audio stream is dead (device disconnected), cannot start capture");
              responses->send({id, response::Error{AudioError::build_stream(kDisconnectedText)}});
              return;  // a refused chunk sender goes with the request: its receiver sees the end
            }
            if constexpr (std::is_same_v<C, command::StartCapture>) {
              state->start_capture();
            } else {
              state->start_capture_with_streaming(std::move(cmd.chunks));
            }
            responses->send({id, response::Started{}});
          } else if constexpr (std::is_same_v<C, command::StopCapture>) {
            responses->send({id, response::Stopped{state->stop_capture()}});
          } else if constexpr (std::is_same_v<C, command::GetRms>) {
            responses->send({id, response::Rms{state->get_rms()}});
          } else if constexpr (std::is_same_v<C, command::GetRecentSamples>) {
            responses->send({id, response::Samples{state->get_recent_samples(cmd.count)}});
          } else {
            capture_log().info("Audio thread shutting down");
            running = false;
          }
        },
        req.command);
    req = AudioRequest{};  // a held chunk sender must not outlive its request
  }
  capture_log().info("Audio thread exited");
  state.reset();
}

}  // namespace

AudioThreadBody audio_thread_body(std::optional<std::string> preferred_name, platform::MicrophoneHostFactory host) {
  return [preferred = std::move(preferred_name), host = std::move(host)](Receiver<AudioRequest> requests,
                                                                         std::shared_ptr<ResponseQueue> responses) {
    run_audio_thread(preferred, host, std::move(requests), responses);
  };
}

float current_level() { return g_level_owner.load() != 0 ? g_level.load() : 0.0F; }

}  // namespace marlune::audio
