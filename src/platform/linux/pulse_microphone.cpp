// The microphone host: the source list, the default source and its format, the device watch.

#include "platform/linux/pulse_microphone.h"

#include "platform/linux/pulse_internal.h"

namespace marlune::platform {
namespace {

using namespace pulse;

// Each query sends a request, lets a callback on the loop thread fill a struct on the caller's
// stack, and sleeps in Loop::finish() until the answer is complete. The methods take the lock
// directly, which libpulse forbids on the loop thread, so none may be called from a device or
// capture callback.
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

  // Makes two requests in turn, each with its own limit, so it can take about twice kWaitLimit.
  // Any failure looks the same as having no default source.
  std::optional<InputDevice> default_input() override {
    auto name = default_source_name();
    if (!name || name->empty()) return std::nullopt;
    auto facts = source_by_name(*name);
    // A monitor records what the speakers play, never the user's voice.
    if (!facts || facts->monitor) return std::nullopt;
    return to_device(*facts);
  }

  // Reads the source afresh by its id, so a device that has gone since it was listed gives an
  // error. A 48000 Hz stereo source in 24-bit samples yields 48000, 2 and F32.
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
    // Catches rates and channel counts that PulseAudio does not accept, before any request is
    // made.
    if (!pa_sample_spec_valid(&sample_spec)) return unexpected(std::string("invalid sample format"));
    return open_input_stream(loop_, device.id, sample_spec, std::move(on_data), std::move(on_error));
  }

  // Accepts one watcher per host: a second call returns false, as does a context that is not
  // ready. The callback later runs on the loop thread with the lock held, so it should be quick
  // and must not call back into the host's queries.
  bool watch_devices(DeviceWatchCallback on_change) override {
    pa_threaded_mainloop_lock(loop_->mainloop);
    bool ok = !loop_->on_devices && pa_context_get_state(loop_->context) == PA_CONTEXT_READY;
    if (ok) {
      loop_->on_devices = std::move(on_change);
      pa_context_set_subscribe_callback(loop_->context, &Loop::on_event, loop_.get());
      // Source events cover devices that come, go or change; server events cover a new default
      // source.
      auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
      if (pa_operation* op = pa_context_subscribe(loop_->context, mask, nullptr, nullptr)) pa_operation_unref(op);
      // Gives the watcher a first snapshot without waiting for a change.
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
          // A failed request still ends its operation, so finish() returns true; this flag tells
          // it apart from an empty list.
          if (eol < 0) a->failed = true;
          if (eol == 0 && i) in_callback("Reading the source list", [&] { a->items.push_back(facts_of(*i)); });
          // Only the closing call wakes the waiter, after the entries have been stored.
          if (eol != 0) pa_threaded_mainloop_signal(a->loop->mainloop, 0);
        },
        &acc);
    bool ended = loop_->finish(op);
    // Read before unlocking, since another request on the shared context could replace the error.
    std::string error = loop_->error_text();
    pa_threaded_mainloop_unlock(loop_->mainloop);
    if (!ended || acc.failed) return unexpected(ended ? error : std::string("Timed out listing sources"));
    // The operation has ended by now, so no callback touches the list and the lock is not needed.
    std::erase_if(acc.items, [](const SourceFacts& s) { return s.monitor || s.id.empty(); });
    return std::move(acc.items);
  }

  // Unlike list_sources(), this returns monitors too, and default_input() checks for them itself.
  // An unknown name ends the request without an entry, which becomes the server's error text.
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

  // Empty when the server names no default or does not answer in time.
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

  // Shared with the streams, so the connection lasts until the host and its last stream are gone.
  std::shared_ptr<Loop> loop_;
};

}  // namespace

// Blocks while connect_loop() waits for the server, and passes its error on unchanged.
Result<std::unique_ptr<MicrophoneHost>, std::string> open_pulse_microphone_host() {
  auto loop = connect_loop();
  if (!loop) return unexpected(loop.error());
  return std::unique_ptr<MicrophoneHost>(std::make_unique<PulseMicrophoneHost>(std::move(*loop)));
}

Result<std::unique_ptr<MicrophoneHost>, std::string> open_microphone_host() { return open_pulse_microphone_host(); }

}  // namespace marlune::platform
