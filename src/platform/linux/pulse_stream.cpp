// The capture stream: a record stream that stays on its source, corked until started.

#include <algorithm>
#include <atomic>

#include "platform/linux/pulse_internal.h"
#include "platform/linux/pulse_microphone.h"

namespace marlune::platform {
namespace pulse {
namespace {

using namespace std::chrono_literals;
constexpr auto kTimingLimit = 200ms;

void signal_loop(void* ud) { pa_threaded_mainloop_signal(static_cast<Loop*>(ud)->mainloop, 0); }

pa_buffer_attr buffer_attr(CaptureLatency latency, const pa_sample_spec& format, std::string_view server_name) {
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  const auto fragment = capture_fragment(latency, server_name);
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(fragment.count()), &format));
  return attr;
}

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

}  // namespace

Result<std::unique_ptr<InputStream>, std::string> open_input_stream(std::shared_ptr<Loop> loop, const std::string& source,
                                                                    const pa_sample_spec& sample_spec,
                                                                    InputDataCallback on_data, InputErrorCallback on_error) {
  pa_threaded_mainloop* mainloop = loop->mainloop;
  auto stream = std::make_unique<PulseInputStream>(std::move(loop), std::move(on_data), std::move(on_error));
  pa_threaded_mainloop_lock(mainloop);
  auto r = stream->connect(source, sample_spec);
  pa_threaded_mainloop_unlock(mainloop);
  // A stream that did not connect is dropped with the lock released: its destructor takes it.
  if (!r) return unexpected(r.error());
  return std::unique_ptr<InputStream>(std::move(stream));
}

}  // namespace pulse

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

}  // namespace marlune::platform
