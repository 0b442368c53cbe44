#include "platform/linux/pulse_microphone.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "common/log.h"

namespace marlune::platform {
namespace {

using namespace std::chrono_literals;
constexpr auto kWaitLimit = 3s;
constexpr auto kTimerlessPoll = 5ms;
constexpr auto kTimingLimit = 200ms;

spdlog::logger& capture_log() { return log::get("marlune_lib::audio::capture"); }

// Runs the body of a callback from libpulse; nothing it throws reaches the library.
template <class F>
void in_callback(const char* what, F&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    capture_log().error("{} failed: {}", what, e.what());
  } catch (...) {
    capture_log().error("{} failed", what);
  }
}

struct SourceFacts {
  std::string id;
  std::string description;
  bool monitor = false;
  pa_sample_spec sample_spec{};
};

SourceFacts facts_of(const pa_source_info& i) {
  return SourceFacts{i.name ? i.name : "", i.description ? i.description : "", i.monitor_of_sink != PA_INVALID_INDEX,
                     i.sample_spec};
}

InputDevice to_device(const SourceFacts& s) {
  return InputDevice{s.id, s.description.empty() ? s.id : s.description, !s.monitor};
}

// The mainloop thread and the context, shared by the host and its streams.
struct Loop {
  pa_threaded_mainloop* mainloop = nullptr;
  pa_context* context = nullptr;

  // The device watch; touched only with the lock held.
  DeviceWatchCallback on_devices;
  bool refreshing = false;
  bool refresh_again = false;
  bool connection_lost = false;
  std::optional<std::string> refresh_default;
  std::vector<SourceFacts> refresh_sources;

  ~Loop() {
    if (!mainloop) return;
    if (context) {
      pa_threaded_mainloop_lock(mainloop);
      on_devices = nullptr;
      pa_context_set_subscribe_callback(context, nullptr, nullptr);
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
      pa_threaded_mainloop_unlock(mainloop);
    }
    pa_threaded_mainloop_stop(mainloop);
    pa_threaded_mainloop_free(mainloop);
  }

  std::string error_text() const { return pa_strerror(pa_context_errno(context)); }

  // With the lock held: waits until `done()` or the limit; false on the limit.
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = kWaitLimit) {
    struct Timer {
      pa_threaded_mainloop* mainloop;
      bool fired = false;
    } timer{mainloop};
    pa_time_event* ev = pa_context_rttime_new(
        context, pa_rtclock_now() + std::chrono::duration_cast<std::chrono::microseconds>(limit).count(),
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* ud) noexcept {
          auto* t = static_cast<Timer*>(ud);
          t->fired = true;
          pa_threaded_mainloop_signal(t->mainloop, 0);
        },
        &timer);
    if (!ev) {
      // No timer to wake the wait: look again every few milliseconds until the limit, with
      // the loop unlocked in between so that its callbacks run.
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (!done() && std::chrono::steady_clock::now() < deadline) {
        pa_threaded_mainloop_unlock(mainloop);
        std::this_thread::sleep_for(kTimerlessPoll);
        pa_threaded_mainloop_lock(mainloop);
      }
      return done();
    }
    while (!done() && !timer.fired) pa_threaded_mainloop_wait(mainloop);
    pa_threaded_mainloop_get_api(mainloop)->time_free(ev);
    return done();
  }

  // With the lock held: waits for an operation to end; cancels it on the limit.
  bool finish(pa_operation* op, std::chrono::milliseconds limit = kWaitLimit) {
    if (!op) return false;
    bool ok = wait([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, limit);
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
  }

  // On the loop thread or with the lock held: starts reading the default source and the source
  // list; the answer goes to `on_devices`. A change announced meanwhile reads them once more.
  void refresh_devices() {
    if (!on_devices || connection_lost) return;
    if (refreshing) {
      refresh_again = true;
      return;
    }
    refreshing = true;
    refresh_again = false;
    refresh_default.reset();
    refresh_sources.clear();
    pa_operation* op = pa_context_get_server_info(context, &Loop::on_server_info, this);
    if (op) {
      pa_operation_unref(op);
    } else {
      refreshing = false;
    }
  }

  void report(std::optional<DeviceSnapshot> snapshot) noexcept {
    if (!on_devices) return;
    try {
      on_devices(std::move(snapshot));
    } catch (const std::exception& e) {
      capture_log().error("Device watch callback failed: {}", e.what());
    } catch (...) {
      capture_log().error("Device watch callback failed");
    }
  }

  static void on_server_info(pa_context* c, const pa_server_info* i, void* ud) noexcept {
    auto* self = static_cast<Loop*>(ud);
    in_callback("Reading the default source", [&] {
      if (i && i->default_source_name) self->refresh_default = i->default_source_name;
    });
    pa_operation* op = pa_context_get_source_info_list(c, &Loop::on_source, self);
    if (op) {
      pa_operation_unref(op);
    } else {
      self->refreshing = false;
    }
  }

  static void on_source(pa_context*, const pa_source_info* i, int eol, void* ud) noexcept {
    auto* self = static_cast<Loop*>(ud);
    in_callback("Reading the source list", [&] {
      if (eol == 0 && i) {
        self->refresh_sources.push_back(facts_of(*i));
        return;
      }
      self->refreshing = false;
      if (eol > 0) {
        DeviceSnapshot snapshot;
        for (const auto& s : self->refresh_sources) {
          if (!s.monitor && !s.id.empty()) snapshot.devices.push_back(to_device(s));
          // A monitor records what the speakers play, never the user's voice.
          if (self->refresh_default && s.id == *self->refresh_default && !s.monitor) snapshot.default_input = to_device(s);
        }
        self->report(std::move(snapshot));
      }
      self->refresh_sources.clear();
      if (self->refresh_again) self->refresh_devices();
    });
  }

  static void on_event(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* ud) noexcept {
    static_cast<Loop*>(ud)->refresh_devices();
  }

  static void on_context_state(pa_context* c, void* ud) noexcept {
    auto* self = static_cast<Loop*>(ud);
    pa_threaded_mainloop_signal(self->mainloop, 0);
    auto st = pa_context_get_state(c);
    if ((st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) && !self->connection_lost) {
      self->connection_lost = true;
      self->report(std::nullopt);
    }
  }
};

void signal_loop(void* ud) { pa_threaded_mainloop_signal(static_cast<Loop*>(ud)->mainloop, 0); }

pa_buffer_attr buffer_attr(CaptureLatency latency, const pa_sample_spec& format, std::string_view server_name) {
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  const auto fragment = capture_fragment(latency, server_name);
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(fragment.count()), &format));
  return attr;
}

// With the loop's lock held: the server's own name, empty when it does not answer.
std::string server_name_of(Loop& loop) {
  struct Acc {
    Loop* loop;
    std::string name;
  } acc{&loop, {}};
  pa_operation* op = pa_context_get_server_info(
      loop.context,
      [](pa_context*, const pa_server_info* i, void* ud) noexcept {
        auto* a = static_cast<Acc*>(ud);
        if (i && i->server_name) a->name = i->server_name;
        pa_threaded_mainloop_signal(a->loop->mainloop, 0);
      },
      &acc);
  loop.finish(op);
  return acc.name;
}

// Takes the loop's lock unless the caller runs on the loop's own thread (a callback), which
// already holds it.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* m) : m_(pa_threaded_mainloop_in_thread(m) ? nullptr : m) {
    if (m_) pa_threaded_mainloop_lock(m_);
  }
  ~LoopLock() {
    if (m_) pa_threaded_mainloop_unlock(m_);
  }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* m_;
};

class PulseInputStream final : public InputStream {
 public:
  PulseInputStream(std::shared_ptr<Loop> loop, InputDataCallback on_data, InputErrorCallback on_error)
      : loop_(std::move(loop)), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  ~PulseInputStream() override {
    if (!stream_) return;
    pa_threaded_mainloop_lock(loop_->mainloop);
    closing_ = true;
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    pa_threaded_mainloop_unlock(loop_->mainloop);
  }

  // With the loop's lock held.
  Result<void, std::string> connect(const std::string& source, const pa_sample_spec& sample_spec) {
    spec_ = sample_spec;
    stream_ = pa_stream_new(loop_->context, "MarLune capture", &sample_spec, nullptr);
    if (!stream_) return unexpected(loop_->error_text());
    pa_stream_set_state_callback(stream_, &PulseInputStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);
    server_name_ = server_name_of(*loop_);
    pa_buffer_attr attr = buffer_attr(latency_, sample_spec, server_name_);
    // A stream stays on its source: when the source goes, the stream is killed and reported.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) return unexpected(loop_->error_text());
    bool settled = loop_->wait([&] {
      auto st = pa_stream_get_state(stream_);
      return st == PA_STREAM_READY || st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED;
    });
    if (!settled) return unexpected(std::string("Timed out connecting the capture stream"));
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return unexpected(loop_->error_text());
    ready_ = true;
    return {};
  }

  Result<void, std::string> start() override {
    pa_threaded_mainloop_lock(loop_->mainloop);
    struct Done {
      Loop* loop;
      int success = 0;
    } done{loop_.get()};
    pa_operation* op = pa_stream_cork(
        stream_, 0,
        [](pa_stream*, int success, void* ud) noexcept {
          auto* d = static_cast<Done*>(ud);
          d->success = success;
          pa_threaded_mainloop_signal(d->loop->mainloop, 0);
        },
        &done);
    bool ended = loop_->finish(op);
    std::string error = loop_->error_text();
    pa_threaded_mainloop_unlock(loop_->mainloop);
    if (!ended) return unexpected(std::string("Timed out starting the capture stream"));
    if (!done.success) return unexpected(error);
    return {};
  }

  void set_latency(CaptureLatency latency) override {
    LoopLock lock(loop_->mainloop);
    if (latency == latency_ || !ready_ || closing_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
    latency_ = latency;
    pa_buffer_attr attr = buffer_attr(latency, spec_, server_name_);
    // Nothing waits for the answer: the fragments simply change size.
    if (pa_operation* op = pa_stream_set_buffer_attr(stream_, &attr, nullptr, nullptr)) pa_operation_unref(op);
  }

  std::optional<std::uint64_t> captured_frames() override {
    pa_threaded_mainloop_lock(loop_->mainloop);
    std::optional<std::uint64_t> frames;
    if (ready_ && !closing_ && pa_stream_get_state(stream_) == PA_STREAM_READY) {
      struct Done {
        Loop* loop;
        int success = 0;
      } done{loop_.get()};
      pa_operation* op = pa_stream_update_timing_info(
          stream_,
          [](pa_stream*, int success, void* ud) noexcept {
            auto* d = static_cast<Done*>(ud);
            d->success = success;
            pa_threaded_mainloop_signal(d->loop->mainloop, 0);
          },
          &done);
      const pa_timing_info* info = nullptr;
      if (loop_->finish(op, kTimingLimit) && done.success) info = pa_stream_get_timing_info(stream_);
      if (info && !info->write_index_corrupt && !info->read_index_corrupt) {
        // What the server holds for this client plus what the device captured and has not
        // pushed yet. The transport time is left out: an estimate that lies ahead of what the
        // device really captured would cut the start of the recording.
        const std::int64_t queued = std::max<std::int64_t>(0, info->write_index - info->read_index);
        const std::uint64_t behind =
            (static_cast<std::uint64_t>(queued) + pa_usec_to_bytes(info->source_usec, &spec_)) / pa_frame_size(&spec_);
        frames = delivered_frames_ + behind;
      }
    }
    pa_threaded_mainloop_unlock(loop_->mainloop);
    return frames;
  }

 private:
  static void on_state(pa_stream* s, void* ud) noexcept {
    auto* self = static_cast<PulseInputStream*>(ud);
    signal_loop(self->loop_.get());
    auto st = pa_stream_get_state(s);
    if (!self->ready_ || self->closing_ || (st != PA_STREAM_FAILED && st != PA_STREAM_TERMINATED)) return;
    if (self->reported_.exchange(true)) return;
    int err = pa_context_errno(pa_stream_get_context(s));
    try {
      self->on_error_(st == PA_STREAM_TERMINATED ? std::string("stream terminated") : std::string(pa_strerror(err)));
    } catch (const std::exception& e) {
      capture_log().error("Capture error callback failed: {}", e.what());
    } catch (...) {
      capture_log().error("Capture error callback failed");
    }
  }

  static void on_read(pa_stream* s, std::size_t, void* ud) noexcept {
    auto* self = static_cast<PulseInputStream*>(ud);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
      // A hole (data null) carries no samples.
      if (data) {
        self->delivered_frames_ += n / pa_frame_size(&self->spec_);
        try {
          self->on_data_(std::span(static_cast<const std::uint8_t*>(data), n));
        } catch (const std::exception& e) {
          capture_log().error("Capture data callback failed: {}", e.what());
        } catch (...) {
          capture_log().error("Capture data callback failed");
        }
      }
      pa_stream_drop(s);
    }
  }

  std::shared_ptr<Loop> loop_;
  InputDataCallback on_data_;
  InputErrorCallback on_error_;
  pa_stream* stream_ = nullptr;
  pa_sample_spec spec_{};
  std::string server_name_;
  // With the loop's lock held.
  CaptureLatency latency_ = CaptureLatency::Standby;
  std::uint64_t delivered_frames_ = 0;
  bool ready_ = false;
  bool closing_ = false;
  std::atomic<bool> reported_{false};
};

class PulseMicrophoneHost final : public MicrophoneHost {
 public:
  explicit PulseMicrophoneHost(std::shared_ptr<Loop> loop) : loop_(std::move(loop)) {}

  Result<std::vector<InputDevice>, std::string> devices() override {
    auto sources = list_sources();
    if (!sources) return unexpected(sources.error());
    std::vector<InputDevice> out;
    for (const auto& s : *sources) out.push_back(to_device(s));
    return out;
  }

  std::optional<InputDevice> default_input() override {
    auto name = default_source_name();
    if (!name || name->empty()) return std::nullopt;
    auto facts = source_by_name(*name);
    // A monitor records what the speakers play, never the user's voice.
    if (!facts || facts->monitor) return std::nullopt;
    return to_device(*facts);
  }

  Result<InputConfig, std::string> default_input_config(const InputDevice& device) override {
    auto facts = source_by_name(device.id);
    if (!facts) return unexpected(facts.error());
    InputConfig c;
    c.sample_rate = facts->sample_spec.rate;
    c.channels = facts->sample_spec.channels;
    // The server converts sample formats; native 16-bit stays as it is, anything else comes
    // as 32-bit floats.
    c.format = facts->sample_spec.format == PA_SAMPLE_S16NE ? SampleFormat::I16 : SampleFormat::F32;
    return c;
  }

  Result<std::unique_ptr<InputStream>, std::string> build_input_stream(const InputDevice& device,
                                                                       const InputConfig& config,
                                                                       InputDataCallback on_data,
                                                                       InputErrorCallback on_error) override {
    pa_sample_spec sample_spec{};
    sample_spec.rate = config.sample_rate;
    sample_spec.channels = static_cast<std::uint8_t>(config.channels);
    if (config.format == SampleFormat::I16) {
      sample_spec.format = PA_SAMPLE_S16NE;
    } else if (config.format == SampleFormat::F32) {
      sample_spec.format = PA_SAMPLE_FLOAT32NE;
    } else {
      return unexpected(std::string("sample format ") + std::string(short_name(config.format)) +
                        " is not offered by this backend");
    }
    if (!pa_sample_spec_valid(&sample_spec)) return unexpected(std::string("invalid sample format"));
    auto stream = std::make_unique<PulseInputStream>(loop_, std::move(on_data), std::move(on_error));
    pa_threaded_mainloop_lock(loop_->mainloop);
    auto r = stream->connect(device.id, sample_spec);
    pa_threaded_mainloop_unlock(loop_->mainloop);
    if (!r) return unexpected(r.error());
    return std::unique_ptr<InputStream>(std::move(stream));
  }

  bool watch_devices(DeviceWatchCallback on_change) override {
    pa_threaded_mainloop_lock(loop_->mainloop);
    bool ok = !loop_->on_devices && pa_context_get_state(loop_->context) == PA_CONTEXT_READY;
    if (ok) {
      loop_->on_devices = std::move(on_change);
      pa_context_set_subscribe_callback(loop_->context, &Loop::on_event, loop_.get());
      auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
      if (pa_operation* op = pa_context_subscribe(loop_->context, mask, nullptr, nullptr)) pa_operation_unref(op);
      loop_->refresh_devices();
    }
    pa_threaded_mainloop_unlock(loop_->mainloop);
    return ok;
  }

 private:
  Result<std::vector<SourceFacts>, std::string> list_sources() {
    struct Acc {
      Loop* loop;
      std::vector<SourceFacts> items;
      bool failed = false;
    } acc{loop_.get(), {}};
    pa_threaded_mainloop_lock(loop_->mainloop);
    pa_operation* op = pa_context_get_source_info_list(
        loop_->context,
        [](pa_context*, const pa_source_info* i, int eol, void* ud) noexcept {
          auto* a = static_cast<Acc*>(ud);
          if (eol < 0) a->failed = true;
          if (eol == 0 && i) in_callback("Reading the source list", [&] { a->items.push_back(facts_of(*i)); });
          if (eol != 0) pa_threaded_mainloop_signal(a->loop->mainloop, 0);
        },
        &acc);
    bool ended = loop_->finish(op);
    std::string error = loop_->error_text();
    pa_threaded_mainloop_unlock(loop_->mainloop);
    if (!ended || acc.failed) return unexpected(ended ? error : std::string("Timed out listing sources"));
    std::erase_if(acc.items, [](const SourceFacts& s) { return s.monitor || s.id.empty(); });
    return std::move(acc.items);
  }

  Result<SourceFacts, std::string> source_by_name(const std::string& name) {
    struct Acc {
      Loop* loop;
      std::optional<SourceFacts> item;
    } acc{loop_.get(), {}};
    pa_threaded_mainloop_lock(loop_->mainloop);
    pa_operation* op = pa_context_get_source_info_by_name(
        loop_->context, name.c_str(),
        [](pa_context*, const pa_source_info* i, int eol, void* ud) noexcept {
          auto* a = static_cast<Acc*>(ud);
          if (eol == 0 && i) in_callback("Reading a source", [&] { a->item = facts_of(*i); });
          if (eol != 0) pa_threaded_mainloop_signal(a->loop->mainloop, 0);
        },
        &acc);
    bool ended = loop_->finish(op);
    std::string error = loop_->error_text();
    pa_threaded_mainloop_unlock(loop_->mainloop);
    if (!ended) return unexpected(std::string("Timed out reading the source"));
    if (!acc.item) return unexpected(error);
    return std::move(*acc.item);
  }

  std::optional<std::string> default_source_name() {
    struct Acc {
      Loop* loop;
      std::optional<std::string> name;
    } acc{loop_.get(), {}};
    pa_threaded_mainloop_lock(loop_->mainloop);
    pa_operation* op = pa_context_get_server_info(
        loop_->context,
        [](pa_context*, const pa_server_info* i, void* ud) noexcept {
          auto* a = static_cast<Acc*>(ud);
          in_callback("Reading the default source", [&] {
            if (i && i->default_source_name) a->name = i->default_source_name;
          });
          pa_threaded_mainloop_signal(a->loop->mainloop, 0);
        },
        &acc);
    loop_->finish(op);
    pa_threaded_mainloop_unlock(loop_->mainloop);
    return acc.name;
  }

  std::shared_ptr<Loop> loop_;
};

}  // namespace

Result<std::unique_ptr<MicrophoneHost>, std::string> open_pulse_microphone_host() {
  auto loop = std::make_shared<Loop>();
  loop->mainloop = pa_threaded_mainloop_new();
  if (!loop->mainloop) return unexpected(std::string("cannot create the PulseAudio main loop"));
  loop->context = pa_context_new(pa_threaded_mainloop_get_api(loop->mainloop), "MarLune");
  if (!loop->context) return unexpected(std::string("cannot create the PulseAudio context"));
  pa_context_set_state_callback(loop->context, &Loop::on_context_state, loop.get());
  // A desktop session starts its own sound server; this program never spawns one.
  if (pa_context_connect(loop->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return unexpected(loop->error_text());
  if (pa_threaded_mainloop_start(loop->mainloop) < 0) return unexpected(std::string("cannot start the PulseAudio main loop"));
  pa_threaded_mainloop_lock(loop->mainloop);
  bool settled = loop->wait([&] {
    auto st = pa_context_get_state(loop->context);
    return st == PA_CONTEXT_READY || st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED;
  });
  bool ready = settled && pa_context_get_state(loop->context) == PA_CONTEXT_READY;
  std::string error = settled ? loop->error_text() : std::string("Timed out connecting to the sound server");
  pa_threaded_mainloop_unlock(loop->mainloop);
  if (!ready) return unexpected(error);
  return std::unique_ptr<MicrophoneHost>(std::make_unique<PulseMicrophoneHost>(std::move(loop)));
}

std::chrono::microseconds capture_fragment(CaptureLatency latency, std::string_view server_name) {
  using std::chrono::milliseconds;
  // Live: small fragments keep the level, the spectrum and the 40 ms chunks live.
  if (latency == CaptureLatency::Live) return milliseconds(10);
  // Standby on PipeWire: its graph runs in quanta of at most 2048 frames whatever the client
  // asks, and fragments far beyond that cost its PulseAudio server more, not less; about ten
  // quanta is where a plain recorder costs it least.
  if (server_name.find("PipeWire") != std::string_view::npos) return milliseconds(400);
  // Standby on PulseAudio: large fragments, so that this program and the server seldom wake
  // (the server hands at most 64 KB over at a time, so 16-bit 48 kHz mono still arrives one
  // and a half times a second).
  return milliseconds(1000);
}

Result<std::unique_ptr<MicrophoneHost>, std::string> open_microphone_host() { return open_pulse_microphone_host(); }

}  // namespace marlune::platform
