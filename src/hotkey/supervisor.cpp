/*
 * Runs a key listener on one thread and watches it from another, replacing it when its run ends.
 * Each run is a Generation, made by start_generation() and taken down by stop_generation(). Its
 * thread passes a key event to the mask, the gesture machine and the observer in turn, and
 * gestures reach HotkeyListener's readers through the channel. The end of a run shows in exited,
 * which loop() polls. current_ has no lock: the supervisor thread alone touches it until the
 * destructor has joined that thread.
 */
#include "hotkey/supervisor.h"

#include <exception>
#include <string>

#include <fmt/format.h>

#include "common/live_threads.h"
#include "common/log.h"
#include "common/periodic_worker.h"
#include "hotkey/modifier_mask.h"

namespace marlune::hotkey {
namespace {

using namespace std::chrono_literals;

using log::hotkey_log;

constexpr auto kCheckPeriod = 5s;
constexpr auto kRestartPause = 2s;
constexpr auto kListenerPermissionPoll = 2s;

}  // namespace

// The listener thread holds a plain pointer to its Generation, so the object must stay in place
// until that thread is joined.
struct Supervisor::Generation {
  std::unique_ptr<GestureMachine> machine;
  std::unique_ptr<ModifierMask> mask;
  std::unique_ptr<platform::KeyListener> listener;
  std::atomic<bool> exited{false};
  // Set before an intentional stop, so its end is not reported as a fault.
  std::atomic<bool> stopping{false};
  std::thread thread;
};

Supervisor::Supervisor(SupervisorDeps deps, Sender<HotkeyEvent> events)
    : deps_(std::move(deps)),
      clock_(deps_.clock != nullptr ? *deps_.clock : steady_clock()),
      events_(std::move(events)),
      thread_(start_thread("Key supervisor", [this] { loop(); })) {}

// loop() must be over before stop_generation() runs here, or both threads could replace or free
// current_ at once.
Supervisor::~Supervisor() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
  stop_generation();
}

bool Supervisor::pause(Clock::duration d) {
  std::unique_lock lock(mutex_);
  return wait_or_stop(clock_, lock, cv_, d, [this] { return stopping_; });
}

void Supervisor::loop() {
  start_generation();
  for (;;) {
    // A listener that ends 1 s after a check is noticed 4 s later and replaced after 2 s more,
    // given the permission.
    if (pause(kCheckPeriod)) return;
    // Quiet is no fault here: an XInput 2 listener never goes deaf while it runs. A broken
    // display connection ends its run, and that is what brings a restart.
    if (!current_->exited.load()) continue;
    hotkey_log().warn("Keyboard listener thread exited, restarting in 2s");
    if (pause(kRestartPause)) return;
    if (deps_.is_trusted && !deps_.is_trusted()) {
      hotkey_log().info("Accessibility permission lost, waiting for re-grant...");
      do {
        if (pause(kListenerPermissionPoll)) return;
      } while (!deps_.is_trusted());
      hotkey_log().info("Accessibility permission re-granted, restarting listener.");
    }
    hotkey_log().info("Restarting hotkey listener...");
    // The ended thread is still joinable, and destroying a joinable std::thread would terminate
    // the process; this joins it first.
    stop_generation();
    start_generation();
  }
}

void Supervisor::start_generation() {
  auto& config = *deps_.config;
  const auto trigger = std::string(settings::display_name(config.trigger_key.get()));
  const auto long_record = std::string(settings::display_name(config.long_record_key.get()));
  const auto activation = config.command_activation.get();
  const bool enabled = config.command_mode_enabled.load();
  std::string hint;
  if (enabled && activation == settings::CommandActivationMode::DedicatedKey) {
    hint = fmt::format(" | hold {} = command", settings::display_name(config.command_key.get()));
  } else if (enabled) {
    hint = fmt::format(" | double-tap {} = command", trigger);
  }
  hotkey_log().info("Hotkey listener started (hold {} = press-to-talk | {}+{} = long record{})", trigger, trigger,
                    long_record, hint);

  auto gen = std::make_unique<Generation>();
  gen->machine = std::make_unique<GestureMachine>(deps_.config, events_, clock_, deps_.recording_active);
  gen->mask = std::make_unique<ModifierMask>(deps_.config, deps_.keys, deps_.mask_unwanted, deps_.keyboard_grab);
  gen->listener = deps_.make_listener();
  Generation* g = gen.get();
  gen->thread = start_thread("Key listener", [this, g] {
    auto on_event = [this, g](const platform::KeyEvent& e) noexcept {
      // A std::exception ends the handling of this one event, so a throw in the mask keeps it from
      // the gesture machine, but the listener goes on.
      try {
        // The mask first, while the key is surely still down: a short tap can be over by the
        // time the gesture has been handled.
        g->mask->on_event(e);
        g->machine->handle_event(e);
        if (deps_.observe) deps_.observe(e);
      } catch (const std::exception& ex) {
        hotkey_log().error("Key event handling failed: {}", ex.what());
      }
    };
    auto r = g->listener->run(on_event);
    // An intended stop is recognised by the flag, whatever run() returned.
    if (g->stopping.load()) {
      hotkey_log().debug("Keyboard listener stopped");
    } else if (r) {
      hotkey_log().warn("Keyboard listener ended normally, which is unexpected");
    } else {
      hotkey_log().error("Keyboard listener ended with an error: {}", r.error());
    }
    g->exited.store(true);
  });
  current_ = std::move(gen);
}

void Supervisor::stop_generation() {
  if (!current_) return;
  current_->stopping.store(true);
  current_->listener->stop();
  // The join comes before the reset, since the thread still writes exited as its last step.
  current_->thread.join();
  current_.reset();
}

// One make_channel() call has to supply both ends, so the pair goes through a second constructor
// that splits it.
HotkeyListener::HotkeyListener() : HotkeyListener(make_channel<HotkeyEvent>()) {}

HotkeyListener::HotkeyListener(ChannelPair<HotkeyEvent> pair)
    : sender_(std::move(pair.sender)), receiver_(std::move(pair.receiver)) {}

void HotkeyListener::start(SupervisorDeps deps) {
  if (supervisor_) return;
  // supervisor_ is the last member and so destroyed first: its threads are joined while the
  // channel ends still exist.
  supervisor_ = std::make_unique<Supervisor>(std::move(deps), sender_);
}

std::optional<HotkeyEvent> HotkeyListener::take_for(std::chrono::milliseconds timeout) {
  std::lock_guard lock(receiver_mutex_);
  HotkeyEvent e{};
  // A time-out and a closed channel both come back as empty.
  if (receiver_.recv_for(timeout, e) == RecvStatus::Item) return e;
  return std::nullopt;
}

std::optional<HotkeyEvent> HotkeyListener::take() {
  std::lock_guard lock(receiver_mutex_);
  HotkeyEvent e{};
  if (receiver_.recv(e) == RecvStatus::Item) return e;
  return std::nullopt;
}

// Not under receiver_mutex_, which a waiting take() holds: the channel has its own lock.
void HotkeyListener::close() { receiver_.close(); }

}  // namespace marlune::hotkey
