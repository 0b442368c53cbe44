/*
 * Runs the worker that swaps the microphone: reopen() leaves a choice in a one-place slot, and
 * loop() takes it, empties the manager slot, opens the device with no lock held and fills the slot
 * again. One mutex and condition variable carry the new choices, the stop and the idle state that
 * wait_idle() watches.
 */
#include "lib/audio_glue.h"

#include <exception>

#include "common/live_threads.h"
#include "common/log.h"
#include "common/stop_scope.h"

namespace marlune {

// The thread starts before the default opener is set. loop() reads open_ only after a reopen(),
// which has to wait until construction is over.
MicrophoneReopener::MicrophoneReopener(AudioManagerSlot& slot, Open open)
    : slot_(slot), open_(std::move(open)), thread_(start_thread("Microphone re-open", [this] { loop(); })) {
  if (!open_) {
    open_ = [](const std::optional<std::string>& microphone) { return audio::AudioManager::create(microphone); };
  }
}

MicrophoneReopener::~MicrophoneReopener() { shut_down(); }

void MicrophoneReopener::shut_down() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_.request_stop();
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  // A choice still waiting after the join will never be opened, so it is dropped; otherwise
  // wait_idle() would run to its timeout.
  std::lock_guard lock(mutex_);
  wanted_.reset();
  cv_.notify_all();
}

void MicrophoneReopener::reopen(std::optional<std::string> microphone) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    wanted_ = std::move(microphone);
  }
  cv_.notify_all();
}

bool MicrophoneReopener::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return !wanted_ && !busy_; });
}

void MicrophoneReopener::loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    cv_.wait(lock, [this] { return stopping_ || wanted_; });
    if (stopping_) return;
    // Emptied before the unlock, so a choice made during the open is kept for the next round.
    auto microphone = std::move(*wanted_);
    wanted_.reset();
    busy_ = true;
    lock.unlock();
    try {
      // The old capture thread is told to shut down before the new one opens the device.
      slot_.set(nullptr);
      StopScope quit(stop_.get_token());
      auto created = open_(microphone);
      if (stop_.stop_requested()) {
        log::app().info("The microphone opened at quit is dropped");
      } else if (created) {
        slot_.set(std::move(*created));
        log::app().info("AudioManager recreated with new microphone");
      } else {
        log::app().warn("Failed to create AudioManager with new mic (will retry on recording): {}",
                        created.error().message());
      }
    } catch (const std::exception& e) {
      log::app().error("Re-opening the microphone failed: {}", e.what());
    }
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

}  // namespace marlune
