/*
 * Keeps one process-wide record of the newest capture and lets other threads read its level and
 * devices or be told about capture activity. An audio thread publishes its capture and withdraws
 * it before the stream is destroyed; the capture's id decides whether later level writes still
 * count. Level traffic goes through atomics so that the input callback needs no registry lock,
 * while the stream and device pointers are used under the registry mutex. Subscriptions have a
 * mutex of their own and end when their handle is destroyed.
 */
#include "audio/newest_capture.h"

#include <chrono>
#include <functional>
#include <limits>
#include <map>

#include "audio/capture.h"

namespace marlune::audio {
namespace {

using namespace std::chrono_literals;

// How long a live level stays live after the last question.
constexpr auto kLevelWantedFor = 2s;

// Lock order: `mutex`, then a stream's own lock, then a capture's device box. The input
// callback takes none of them but the device box.
struct Registry {
  std::mutex mutex;
  PublishedCapture newest;

  std::mutex subscribers_mutex;
  std::map<std::uint64_t, std::function<void()>> start_subscribers;
  std::map<std::uint64_t, std::function<void()>> return_subscribers;
  std::uint64_t next_subscriber = 1;
};

// Never destroyed: audio threads may still run while the process exits.
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

// 0 means that no capture owns the level, so a published id must not be 0.
std::atomic<std::uint64_t> g_level_owner{0};
std::atomic<float> g_level{0.0F};
std::atomic<std::int64_t> g_level_wanted_until{std::numeric_limits<std::int64_t>::min()};
std::atomic<int> g_capturing{0};

std::int64_t now_ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

void publish_capture(PublishedCapture capture) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  g_level.store(0.0F);
  g_level_owner.store(capture.id);
  r.newest = std::move(capture);
}

void withdraw_capture(std::uint64_t id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::uint64_t expected = id;
  // A late withdrawal must not disturb a successor: if 8 was published after 7, withdrawing 7
  // finds owner 8 and changes neither the level nor `newest`.
  if (g_level_owner.compare_exchange_strong(expected, 0)) g_level.store(0.0F);
  if (r.newest.id == id) r.newest = PublishedCapture{};
}

void publish_level(std::uint64_t id, float level) {
  if (g_level_owner.load(std::memory_order_relaxed) == id) g_level.store(level, std::memory_order_relaxed);
}

void drop_level(std::uint64_t id) {
  if (g_level_owner.load() == id) g_level.store(0.0F);
}

bool level_wanted_now() { return now_ticks() < g_level_wanted_until.load(std::memory_order_relaxed); }

float current_level() {
  const auto until = std::chrono::steady_clock::now() + kLevelWantedFor;
  // Each question moves the deadline to two seconds from now, so a caller that polls more often
  // keeps the level live.
  g_level_wanted_until.store(until.time_since_epoch().count());
  auto& r = registry();
  {
    std::lock_guard lock(r.mutex);
    auto& c = r.newest;
    // `exchange` lets only the call that flips `live` to true change the latency. Holding the
    // mutex makes a concurrent `withdraw_capture` wait, which keeps the stream pointer valid
    // during the call.
    if (c.stream && !c.shared->live.exchange(true)) c.stream->set_latency(platform::CaptureLatency::Live);
  }
  return g_level_owner.load() != 0 ? g_level.load() : 0.0F;
}

std::optional<platform::DeviceSnapshot> current_input_devices() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.newest.devices) return std::nullopt;
  std::lock_guard box(r.newest.devices->mutex);
  return r.newest.devices->snapshot;
}

void count_capture_started() {
  g_capturing.fetch_add(1);
  auto& r = registry();
  std::lock_guard lock(r.subscribers_mutex);
  // Callbacks run with `subscribers_mutex` held, so they must not subscribe or destroy a
  // subscription. In return, a callback is neither running nor able to start once its
  // subscription's destructor has finished on another thread.
  for (auto& [id, fn] : r.start_subscribers) fn();
}

void count_capture_ended() { g_capturing.fetch_sub(1); }

bool capture_running() { return g_capturing.load() > 0; }

void announce_device_returned() {
  auto& r = registry();
  std::lock_guard lock(r.subscribers_mutex);
  for (auto& [id, fn] : r.return_subscribers) fn();
}

namespace {

CaptureSubscription subscribe(std::map<std::uint64_t, std::function<void()>> Registry::*list, std::function<void()> fn) {
  auto& r = registry();
  std::lock_guard lock(r.subscribers_mutex);
  // Both maps draw ids from this one counter, so the destructor can erase an id from both without
  // hitting a foreign entry.
  const std::uint64_t id = r.next_subscriber++;
  (r.*list).emplace(id, std::move(fn));
  return CaptureSubscription(id);
}

}  // namespace

CaptureSubscription on_capture_started(std::function<void()> fn) {
  return subscribe(&Registry::start_subscribers, std::move(fn));
}

CaptureSubscription on_device_returned(std::function<void()> fn) {
  return subscribe(&Registry::return_subscribers, std::move(fn));
}

CaptureSubscription& CaptureSubscription::operator=(CaptureSubscription&& o) noexcept {
  if (this != &o) {
    // `gone` takes over the old registration and ends it when this block closes.
    CaptureSubscription gone(std::move(*this));
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

CaptureSubscription::~CaptureSubscription() {
  if (id_ == 0) return;
  auto& r = registry();
  std::lock_guard lock(r.subscribers_mutex);
  r.start_subscribers.erase(id_);
  r.return_subscribers.erase(id_);
}

}  // namespace marlune::audio
