// The PulseAudio main loop thread and its context: connection, waits and the device watch.

#include <pulse/rtclock.h>

#include <optional>
#include <stop_token>
#include <thread>

#include "common/log.h"
#include "common/stop_scope.h"
#include "platform/linux/pulse_internal.h"

namespace marlune::platform::pulse {
namespace {

using namespace std::chrono_literals;
// Pause between looks at the condition when wait() has no timer event to wake it.
constexpr auto kTimerlessPoll = 5ms;

}  // namespace

// Copies what is needed out of libpulse's struct, which is valid only during the callback. Missing
// strings become empty, and a source tied to a sink counts as a monitor.
SourceFacts facts_of(const pa_source_info& i) {
  return SourceFacts{i.name ? i.name : "", i.description ? i.description : "", i.monitor_of_sink != PA_INVALID_INDEX,
                     i.sample_spec};
}

// A source without a description is shown under its id.
InputDevice to_device(const SourceFacts& s) {
  return InputDevice{s.id, s.description.empty() ? s.id : s.description, !s.monitor};
}

// Must run off the loop thread and without the lock, because stopping joins that thread. Copes
// with a half-built loop, as connect_loop() may return early with the main loop alone or with a
// context that never connected.
Loop::~Loop() {
  if (!mainloop) return;
  if (context) {
    pa_threaded_mainloop_lock(mainloop);
    on_devices = nullptr;
    // Callbacks go before the disconnect: disconnecting changes the context's state, which would
    // otherwise reach on_context_state() during teardown.
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_threaded_mainloop_unlock(mainloop);
  }
  pa_threaded_mainloop_stop(mainloop);
  pa_threaded_mainloop_free(mainloop);
}

std::string Loop::error_text() const { return pa_strerror(pa_context_errno(context)); }

// Sleeps on the main loop's condition, which releases the lock so that callbacks can run, and
// looks again after each signal. Three things signal it: a callback with news, the timer at the
// limit, and a stop of the caller's token. The result is always a last look at done(), so a stop
// gives false unless the condition was met anyway.
bool Loop::wait(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // A quit stops the caller's token (a device that takes long to open): the wait ends then.
  const auto stop = current_stop_token();
  auto ended = [&] { return done() || stop.stop_requested(); };
  if (ended()) return done();
  using Wake = std::stop_callback<std::function<void()>>;
  std::optional<Wake> wake;
  if (stop.stop_possible()) {
    // Run at once on this thread, which holds the lock, when the stop came just now.
    wake.emplace(stop, [m = mainloop, waiter = std::this_thread::get_id()] {
      const bool here = std::this_thread::get_id() == waiter;
      if (!here) pa_threaded_mainloop_lock(m);
      pa_threaded_mainloop_signal(m, 0);
      if (!here) pa_threaded_mainloop_unlock(m);
    });
  }
  // The wake takes the loop's lock: it is dropped with the lock released, or a stop that runs
  // it at that moment would wait for this thread forever.
  auto drop_wake = [&] {
    if (!wake) return;
    pa_threaded_mainloop_unlock(mainloop);
    wake.reset();
    pa_threaded_mainloop_lock(mainloop);
  };
  struct Timer {
    pa_threaded_mainloop* mainloop;
    bool fired = false;
  } timer{mainloop};
  // The timer points at a local variable, so it is freed below, with the lock held, before this
  // function returns. The default limit of 3000 ms adds 3,000,000 µs to the clock.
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
    while (!ended() && std::chrono::steady_clock::now() < deadline) {
      pa_threaded_mainloop_unlock(mainloop);
      std::this_thread::sleep_for(kTimerlessPoll);
      pa_threaded_mainloop_lock(mainloop);
    }
    drop_wake();
    return done();
  }
  while (!ended() && !timer.fired) pa_threaded_mainloop_wait(mainloop);
  pa_threaded_mainloop_get_api(mainloop)->time_free(ev);
  drop_wake();
  return done();
}

// A null operation, meaning the request could not be sent, counts as a failure. On the limit or a
// stop the operation is cancelled, so its callback no longer runs; callers rely on this, as they
// pass pointers to their own stack variables.
bool Loop::finish(pa_operation* op, std::chrono::milliseconds limit) {
  if (!op) return false;
  bool ok = wait([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, limit);
  if (!ok) pa_operation_cancel(op);
  pa_operation_unref(op);
  return ok;
}

// One read is a chain: server info, then the source list, then report(). While it runs, further
// calls only set refresh_again, so five events during one read cause one more read, not five.
void Loop::refresh_devices() {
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
    // Without this reset, later events would wait for a read that never began.
    refreshing = false;
  }
}

// Passes a snapshot to the watcher, or nullopt once the connection is lost.
void Loop::report(std::optional<DeviceSnapshot> snapshot) noexcept {
  if (!on_devices) return;
  try {
    on_devices(std::move(snapshot));
  } catch (const std::exception& e) {
    capture_log().error("Device watch callback failed: {}", e.what());
  } catch (...) {
    capture_log().error("Device watch callback failed");
  }
}

// Second link of the chain. When the server info is missing, refresh_default stays empty and the
// source list is still read.
void Loop::on_server_info(pa_context* c, const pa_server_info* i, void* ud) noexcept {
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

// Called once per source with eol 0, then once more with a positive eol at the end or a negative
// one on failure. A failed list reports nothing, so the watcher keeps its last snapshot.
void Loop::on_source(pa_context*, const pa_source_info* i, int eol, void* ud) noexcept {
  auto* self = static_cast<Loop*>(ud);
  in_callback("Reading the source list", [&] {
    if (eol == 0 && i) {
      self->refresh_sources.push_back(facts_of(*i));
      return;
    }
    self->refreshing = false;
    if (eol > 0) {
      DeviceSnapshot snapshot;
      // With sources "mic" and "out.monitor" and the monitor as default, the snapshot lists only
      // "mic" and leaves default_input empty.
      for (const auto& s : self->refresh_sources) {
        if (!s.monitor && !s.id.empty()) snapshot.devices.push_back(to_device(s));
        // A monitor records what the speakers play, never the user's voice.
        if (self->refresh_default && s.id == *self->refresh_default && !s.monitor) snapshot.default_input = to_device(s);
      }
      self->report(std::move(snapshot));
    }
    self->refresh_sources.clear();
    // Runs after refreshing is cleared, or refresh_devices() would only set the flag again.
    if (self->refresh_again) self->refresh_devices();
  });
}

// The kind of event does not matter: the whole list is read anew.
void Loop::on_event(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* ud) noexcept {
  static_cast<Loop*>(ud)->refresh_devices();
}

// The signal wakes connect_loop(), which waits for the state to settle. A lost connection is
// reported once, and refresh_devices() does nothing from then on.
void Loop::on_context_state(pa_context* c, void* ud) noexcept {
  auto* self = static_cast<Loop*>(ud);
  pa_threaded_mainloop_signal(self->mainloop, 0);
  auto st = pa_context_get_state(c);
  if ((st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) && !self->connection_lost) {
    self->connection_lost = true;
    self->report(std::nullopt);
  }
}

Result<std::shared_ptr<Loop>, std::string> connect_loop() {
  auto loop = std::make_shared<Loop>();
  loop->mainloop = pa_threaded_mainloop_new();
  if (!loop->mainloop) return unexpected(std::string("cannot create the PulseAudio main loop"));
  loop->context = pa_context_new(pa_threaded_mainloop_get_api(loop->mainloop), "MarLune");
  if (!loop->context) return unexpected(std::string("cannot create the PulseAudio context"));
  // Set before connecting so that no state change is missed. The raw pointer holds because the
  // destructor clears this callback.
  pa_context_set_state_callback(loop->context, &Loop::on_context_state, loop.get());
  // A desktop session starts its own sound server; this program never spawns one.
  if (pa_context_connect(loop->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return unexpected(loop->error_text());
  if (pa_threaded_mainloop_start(loop->mainloop) < 0) return unexpected(std::string("cannot start the PulseAudio main loop"));
  // Until the thread started, no lock was needed; from here on the context is touched only with it
  // held.
  pa_threaded_mainloop_lock(loop->mainloop);
  bool settled = loop->wait([&] {
    auto st = pa_context_get_state(loop->context);
    return st == PA_CONTEXT_READY || st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED;
  });
  bool ready = settled && pa_context_get_state(loop->context) == PA_CONTEXT_READY;
  std::string error = settled                                   ? loop->error_text()
                      : current_stop_token().stop_requested() ? std::string("Cancelled while connecting to the sound server")
                                                              : std::string("Timed out connecting to the sound server");
  // Released before either return: on failure the last reference goes here, and the destructor
  // joins the loop thread.
  pa_threaded_mainloop_unlock(loop->mainloop);
  if (!ready) return unexpected(error);
  return loop;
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
        in_callback("Reading the server's name", [&] {
          if (i && i->server_name) a->name = i->server_name;
        });
        pa_threaded_mainloop_signal(a->loop->mainloop, 0);
      },
      &acc);
  // The result is not needed: on failure the name just stays empty.
  loop.finish(op);
  return acc.name;
}

}  // namespace marlune::platform::pulse
