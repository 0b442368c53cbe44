#include "hotkey/hotkey_thread.h"

#include <exception>

#include "common/live_threads.h"
#include "common/log.h"
#include "common/periodic_worker.h"

namespace marlune::hotkey {
namespace {

using namespace std::chrono_literals;

constexpr auto kPermissionPoll = 2s;
constexpr auto kPauseAfterDispatch = 10ms;

}  // namespace

HotkeyThread::HotkeyThread(HotkeyThreadDeps deps)
    : deps_(std::move(deps)),
      clock_(deps_.clock != nullptr ? *deps_.clock : steady_clock()),
      menu_closer_(deps_.keyboard_grab, deps_.keys, clock_),
      thread_(start_thread("Hotkey", [this] { run(); })) {}

HotkeyThread::~HotkeyThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  listener_.close();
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
  if (stopped()) return;

  HotkeyServices* services = deps_.services.get();  // outlives the listener
  listener_.start(SupervisorDeps{deps_.make_listener, deps_.config, deps_.is_trusted,
                                 [services] { return services->is_recording(); }, &clock_, deps_.keys,
                                 [services] { return services->front_is_terminal(); },
                                 [this](const platform::KeyEvent& e) { menu_closer_.on_event(e); }, deps_.keyboard_grab});

  // Blocks until an event arrives: an idle thread never wakes. Events are dispatched one at a
  // time in arrival order, with a pause after each; they queue in the channel meanwhile.
  while (auto event = listener_.take()) {
    if (stopped()) break;
    try {
      dispatch_hotkey_event(*event, *deps_.services);
      // The chord of the gesture may have opened the window manager's window menu.
      if (*event == HotkeyEvent::LongRecordStarted && !services->hotkey_suppressed()) menu_closer_.arm();
    } catch (const std::exception& e) {
      log::app().error("[hotkey-dispatch] {} failed: {}", debug_name(*event), e.what());
    }
    std::unique_lock lock(mutex_);
    if (wait_or_stop(clock_, lock, cv_, kPauseAfterDispatch, [this] { return stopping_; })) break;
  }
}

std::unique_ptr<HotkeyThread> start_hotkey_thread(HotkeyThreadDeps deps) {
  return std::make_unique<HotkeyThread>(std::move(deps));
}

}  // namespace marlune::hotkey
