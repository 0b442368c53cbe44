// The audio thread: opens the device, keeps its stream running and serves the manager's requests.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>

#include "audio/capture.h"
#include "audio/newest_capture.h"
#include "audio/recording_finish.h"
#include "audio/samples.h"
#include "audio/thread_spawn.h"
#include "common/log.h"

namespace marlune::audio {
namespace {

using log::capture_log;

// Nothing captured before a start can lie further ahead than this: a larger answer from the
// backend is not believed.
constexpr std::uint64_t kMaxPendingSeconds = 2;

std::atomic<std::uint64_t> g_next_thread_id{1};

// Whether `s` lists what a fresh manager should open: the preferred microphone by name; with no
// preference, a default input or any input device. A preferred microphone that is missing
// still falls back to the default at the next start, but waiting here for the microphone itself
// keeps a fresh manager from settling on the fallback while the user's choice comes back.
bool offers_device(const platform::DeviceSnapshot& s, const std::optional<std::string>& preferred) {
  if (!preferred && s.default_input) return true;
  return std::any_of(s.devices.begin(), s.devices.end(), [&](const platform::InputDevice& d) {
    return d.has_input_config && (!preferred || (d.name && *d.name == *preferred));
  });
}

// Tells the owner once that a dead capture's device is back, when it does not record: a
// recording keeps what it had until its stop, which asks again.
void announce_if_back(CaptureShared& shared) {
  if (!shared.stream_dead.load() || !shared.device_offered.load() || shared.is_capturing.load()) return;
  if (shared.return_announced.exchange(true)) return;
  capture_log().info("Input device is offered again after the stream died; a fresh stream can open it");
  announce_device_returned();
}

class AudioThread {
 public:
  static Result<std::unique_ptr<AudioThread>, AudioError> create(const std::optional<std::string>& preferred,
                                                                const platform::MicrophoneHostFactory& open_host,
                                                                std::shared_ptr<ResponseQueue> responses);
  ~AudioThread() {
    if (id_ != 0) withdraw_capture(id_);  // a callback that still runs no longer publishes
    if (shared_) shared_->stream.store(nullptr);
    stream_.reset();
    if (!shared_) return;
    // A manager dropped mid-recording: the flush worker ends and the chunk channel closes.
    end_capture();
    std::lock_guard lock(shared_->stream_sender_mutex);
    shared_->stream_sender.reset();
  }

  bool stream_dead() const { return shared_->stream_dead.load(); }

  void start_capture() {
    begin_capture(std::nullopt);
    capture_log().info("Capture started (flag flipped, zero latency)");
  }

  void start_capture_with_streaming(ChunkSender chunks) {
    begin_capture(std::move(chunks));
    capture_log().info("Capture started with streaming (flag flipped, zero latency)");
    start_flush_worker(config_.sample_rate, shared_);
  }

  Result<WavBytes, AudioError> stop_capture(bool discard) {
    end_capture();
    {
      std::lock_guard lock(shared_->stream_sender_mutex);
      shared_->stream_sender.reset();
    }
    // A device that came back during the recording: the owner may replace this manager now.
    announce_if_back(*shared_);
    // The recording moves out at once, so the input callback never waits for a copy; only its
    // tail stays for the level and spectrum readers.
    std::deque<float> recording;
    {
      std::lock_guard lock(shared_->buffer_mutex);
      recording.swap(shared_->buffer);
      const auto tail = static_cast<std::ptrdiff_t>(std::min(kRecentSamples, recording.size()));
      shared_->buffer.assign(recording.end() - tail, recording.end());
      shared_->buffer_first_frame.reset();
    }
    if (!level_wanted_now()) {
      shared_->live.store(false);
      stream_->set_latency(platform::CaptureLatency::Standby);
    }
    if (discard) {
      capture_log().info("Capture discarded ({} samples dropped unencoded)", recording.size());
      return WavBytes();
    }
    return finish_recording(std::move(recording), config_.sample_rate, config_.channels);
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

  void publish() { publish_capture(PublishedCapture{id_, shared_, stream_.get(), devices_}); }

 private:
  AudioThread() = default;

  void begin_capture(std::optional<ChunkSender> chunks) {
    // First, so that a flush of the previous recording never takes this one's samples.
    shared_->capture_generation.fetch_add(1);
    {
      std::lock_guard lock(shared_->buffer_mutex);
      shared_->buffer.clear();
      shared_->buffer_first_frame.reset();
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
    // Everything that arrives from now on is kept until the start's own frame is known.
    shared_->record_from_frame.store(0);
    shared_->is_capturing.store(true);
    if (!counted_) {
      counted_ = true;
      count_capture_started();
    }
    shared_->live.store(true);
    stream_->set_latency(platform::CaptureLatency::Live);
    keep_from(stream_->captured_frames());
  }

  // Drops what the device captured before the start but delivered after it: in standby the
  // stream hands samples over in large blocks, and those belong to the time before the press.
  void keep_from(std::optional<std::uint64_t> start_frame) {
    if (!start_frame) return;
    start_frame = std::min(*start_frame, shared_->delivered_frames.load() + config_.sample_rate * kMaxPendingSeconds);
    shared_->record_from_frame.store(*start_frame);
    std::lock_guard lock(shared_->buffer_mutex);
    auto& first = shared_->buffer_first_frame;
    if (!first || *first >= *start_frame) return;
    const auto early = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(*start_frame - *first, shared_->buffer.size()));
    shared_->buffer.erase(shared_->buffer.begin(), shared_->buffer.begin() + early);
    first = shared_->buffer.empty() ? std::nullopt : std::optional<std::uint64_t>(*start_frame);
  }

  void end_capture() {
    shared_->is_capturing.store(false);
    shared_->capture_generation.fetch_add(1);
    if (counted_) {
      counted_ = false;
      count_capture_ended();
    }
  }

  std::uint64_t id_ = 0;
  bool counted_ = false;
  platform::InputConfig config_;
  std::shared_ptr<CaptureShared> shared_;
  std::shared_ptr<DeviceBox> devices_;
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
                                                                    const platform::MicrophoneHostFactory& open_host,
                                                                    std::shared_ptr<ResponseQueue> responses) {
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

  auto on_data = [shared = t->shared_, convert = *converter, channels = std::max<std::uint16_t>(config->channels, 1),
                  id = t->id_,
                  sample_size = sample_bytes(config->format), scratch = std::vector<float>(),
                  delivered = std::uint64_t{0}](std::span<const std::uint8_t> bytes) mutable {
    const std::size_t count = bytes.size() / sample_size;
    // Device sample index of the first sample; frames are counted as the backend counts them.
    const std::uint64_t first_sample = delivered;
    delivered += count;
    shared->delivered_frames.store(delivered / channels);
    const bool capturing = shared->is_capturing.load();
    // In standby only the newest samples matter (they make the level); a recording needs all.
    const std::size_t unused = capturing ? 0 : count - std::min(count, kRecentSamples);
    scratch.clear();
    convert(bytes.subspan(unused * sample_size, (count - unused) * sample_size), scratch);
    float level;
    {
      std::lock_guard lock(shared->recent_buffer_mutex);
      auto& recent = shared->recent_buffer;
      if (scratch.size() >= kRecentSamples) {
        recent.assign(scratch.end() - kRecentSamples, scratch.end());
      } else {
        recent.insert(recent.end(), scratch.begin(), scratch.end());
        if (recent.size() > kRecentSamples) recent.erase(recent.begin(), recent.end() - kRecentSamples);
      }
      level = tail_rms(recent);
    }
    publish_level(id, level);
    if (!capturing) {
      if (shared->live.load() && !level_wanted_now()) {
        shared->live.store(false);
        if (auto* stream = shared->stream.load()) stream->set_latency(platform::CaptureLatency::Standby);
      }
      return;
    }
    // Frames captured before the start stay out of the recording.
    const std::uint64_t from_sample = shared->record_from_frame.load() * channels;
    const std::size_t skip = from_sample > first_sample
                                 ? static_cast<std::size_t>(std::min<std::uint64_t>(from_sample - first_sample, scratch.size()))
                                 : 0;
    if (skip == scratch.size()) return;
    auto phase = static_cast<std::uint16_t>((first_sample + skip) % channels);
    // Only the first channel is kept: the stop and the chunks use nothing else.
    std::lock_guard lock(shared->buffer_mutex);
    if (!shared->buffer_first_frame) {
      shared->buffer_first_frame = (first_sample + skip + channels - 1) / channels;
    }
    append_first_channel(std::span<const float>(scratch).subspan(skip), channels, phase, shared->buffer);
  };
  auto on_error = [shared = t->shared_, id = t->id_, responses = std::move(responses)](const std::string& error) {
    capture_log().error("Audio stream error (device likely disconnected): {}", error);
    // Only a device list from after the death says the device is back.
    shared->device_offered.store(false);
    shared->stream_dead.exchange(true);
    responses->report_stream_dead();
    drop_level(id);
  };

  auto stream = t->host_->build_input_stream(*device, *config, std::move(on_data), std::move(on_error));
  if (!stream) return unexpected(AudioError::build_stream(stream.error()));
  t->stream_ = std::move(*stream);
  t->shared_->stream.store(t->stream_.get());
  if (auto started = t->stream_->start(); !started) return unexpected(AudioError::build_stream(started.error()));
  // The device list for the pages comes from this connection, kept current by the server.
  t->devices_ = std::make_shared<DeviceBox>();
  const bool watching = t->host_->watch_devices(
      [box = t->devices_, shared = t->shared_, preferred](std::optional<platform::DeviceSnapshot> s) {
        if (shared->stream_dead.load()) {
          shared->device_offered.store(s && offers_device(*s, preferred));
          announce_if_back(*shared);
        }
        std::lock_guard lock(box->mutex);
        box->snapshot = std::move(s);
      });
  if (!watching) t->devices_.reset();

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
    auto created = AudioThread::create(preferred, open_host, responses);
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
  state->publish();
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
              responses->send({id, response::Error{AudioError::disconnected()}});
              return;  // a refused chunk sender goes with the request: its receiver sees the end
            }
            if constexpr (std::is_same_v<C, command::StartCapture>) {
              state->start_capture();
            } else {
              state->start_capture_with_streaming(std::move(cmd.chunks));
            }
            responses->send({id, response::Started{}});
          } else if constexpr (std::is_same_v<C, command::StopCapture>) {
            responses->send({id, response::Stopped{state->stop_capture(cmd.discard)}});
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

}  // namespace marlune::audio
