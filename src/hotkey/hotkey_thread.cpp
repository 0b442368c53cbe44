#include "hotkey/hotkey_thread.h"

#include <exception>

#include "common/log.h"
#include "common/periodic_worker.h"

namespace marlune::hotkey {
namespace {

using namespace std::chrono_literals;

constexpr auto kPermissionPoll = 2s;
constexpr auto kPollInterval = 10ms;

}  // namespace

HotkeyThread::HotkeyThread(HotkeyThreadDeps deps)
    : deps_(std::move(deps)),
      clock_(deps_.clock != nullptr ? *deps_.clock : steady_clock()),
      thread_([this] { run(); }) {}

HotkeyThread::~HotkeyThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool HotkeyThread::stopped() {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void HotkeyThread::run() {
  if (deps_.is_trusted && !deps_.is_trusted()) {
    log::app().info("Waiting for accessibility permission...");
    do {
      std::unique_lock lock(mutex_);
      if (wait_or_stop(clock_, lock, cv_, kPermissionPoll, [this] { return stopping_; })) return;
    } while (!deps_.is_trusted());
    log::app().info("Accessibility permission granted! Starting hotkey listener.");
    deps_.services->emit("permission-granted", nullptr);
  }

  HotkeyListener listener;
  HotkeyServices* services = deps_.services.get();  // outlives the listener
  listener.start(SupervisorDeps{deps_.make_listener, deps_.config, deps_.is_trusted,
                                [services] { return services->is_recording(); }, &clock_});

  while (!stopped()) {
    // Waking on arrival rather than sleeping the whole interval keeps a gesture's latency low.
    auto event = listener.take_for(kPollInterval);
    if (!event) continue;
    try {
      dispatch_hotkey_event(*event, *deps_.services);
    } catch (const std::exception& e) {
      log::app().error("[hotkey-dispatch] {} failed: {}", debug_name(*event), e.what());
    }
    std::unique_lock lock(mutex_);
    if (cv_.wait_for(lock, kPollInterval, [this] { return stopping_; })) break;
  }
}

std::unique_ptr<HotkeyThread> start_hotkey_thread(HotkeyThreadDeps deps) {
  return std::make_unique<HotkeyThread>(std::move(deps));
}

}  // namespace marlune::hotkey
