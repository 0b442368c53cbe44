#pragma once

// What the PulseAudio microphone's files share: the main loop with its context, the facts of a
// source and the capture stream. Private to src/platform/linux/pulse_*.cpp.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/log.h"
#include "common/result.h"
#include "platform/microphone.h"

namespace marlune::platform::pulse {

inline constexpr std::chrono::milliseconds kWaitLimit{3000};

using log::capture_log;

// Runs the body of a callback from libpulse; nothing it throws reaches the library.
template <class F>
inline void in_callback(const char* what, F&& body) noexcept {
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

SourceFacts facts_of(const pa_source_info& i);
InputDevice to_device(const SourceFacts& s);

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

  Loop() = default;
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  std::string error_text() const;
  // With the lock held: waits until `done()` or the limit; false on the limit.
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = kWaitLimit);
  // With the lock held: waits for an operation to end; cancels it on the limit.
  bool finish(pa_operation* op, std::chrono::milliseconds limit = kWaitLimit);
  // On the loop thread or with the lock held: starts reading the default source and the source
  // list; the answer goes to `on_devices`. A change announced meanwhile reads them once more.
  void refresh_devices();
  void report(std::optional<DeviceSnapshot> snapshot) noexcept;

  static void on_server_info(pa_context* c, const pa_server_info* i, void* ud) noexcept;
  static void on_source(pa_context*, const pa_source_info* i, int eol, void* ud) noexcept;
  static void on_event(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* ud) noexcept;
  static void on_context_state(pa_context* c, void* ud) noexcept;
};

// A running main loop connected to the user's sound server (never one it starts); waits at
// most kWaitLimit.
Result<std::shared_ptr<Loop>, std::string> connect_loop();

// With the loop's lock held: the server's own name, empty when it does not answer.
std::string server_name_of(Loop& loop);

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

// A record stream on `source`, connected and corked. Takes the loop's lock; waits at most
// kWaitLimit.
Result<std::unique_ptr<InputStream>, std::string> open_input_stream(std::shared_ptr<Loop> loop, const std::string& source,
                                                                    const pa_sample_spec& sample_spec,
                                                                    InputDataCallback on_data, InputErrorCallback on_error);

}  // namespace marlune::platform::pulse
