#pragma once

// The application's audio manager slot and how a new microphone choice reaches it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "audio/capture.h"
#include "common/guarded.h"

namespace marlune {

// Shared, so that a holder takes the manager out under the slot's lock and calls it after
// releasing the lock: nobody waits on the device with the slot held.
using AudioManagerSlot = Guarded<std::shared_ptr<audio::AudioManager>>;

// Re-opens the microphone on a thread of its own, so that the caller (the settings command on
// the main thread) never waits for the device. One re-open at a time; a choice made while one
// runs is opened after it, and only the newest of several waiting choices is.
class MicrophoneReopener {
 public:
  using Open = std::function<Result<std::unique_ptr<audio::AudioManager>, audio::AudioError>(
      const std::optional<std::string>& microphone)>;

  // `open` defaults to `audio::AudioManager::create`.
  explicit MicrophoneReopener(AudioManagerSlot& slot, Open open = {});
  // shut_down() first if it has not been.
  ~MicrophoneReopener();
  MicrophoneReopener(const MicrophoneReopener&) = delete;
  MicrophoneReopener& operator=(const MicrophoneReopener&) = delete;

  // Any thread; never waits. Drops the current manager and opens one for `microphone` (none:
  // the default input). The slot stays empty (unlocked) while the device opens; a dictation
  // that starts meanwhile waits for the re-open through wait_idle().
  void reopen(std::optional<std::string> microphone);
  // Waits until nothing is waiting or being opened; false after `timeout`.
  bool wait_idle(std::chrono::milliseconds timeout);
  // At quit: ends a device open in progress (its waits look at the stop token), drops what it
  // opened and joins the thread. A reopen() after it does nothing. Idempotent.
  void shut_down();

 private:
  void loop();

  AudioManagerSlot& slot_;
  Open open_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<std::optional<std::string>> wanted_;
  bool busy_ = false;
  bool stopping_ = false;
  std::stop_source stop_;
  std::thread thread_;
};

}  // namespace marlune
