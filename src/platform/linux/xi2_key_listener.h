#pragma once

#include <atomic>
#include <string>

#include "platform/key_listener.h"

namespace marlune::platform {

// Global keys, buttons and motion from XInput 2 raw events on a private display connection,
// opened and read on the thread that calls run(). Key symbols come from the XKB map (first
// group, first level), refreshed when the keyboard map changes.
class Xi2KeyListener final : public KeyListener {
 public:
  struct Options {
    std::string display;  // empty: $DISPLAY
    // XTest events within a moment of this process's own key synthesis are dropped unless asked
    // for, so our own paste and copy keystrokes never look like gestures.
    bool deliver_synthetic = false;
  };

  explicit Xi2KeyListener(Options options);
  ~Xi2KeyListener() override;
  Xi2KeyListener(const Xi2KeyListener&) = delete;
  Xi2KeyListener& operator=(const Xi2KeyListener&) = delete;

  // One thread at a time; blocks until stop() or until the display connection fails.
  Result<void, std::string> run(const std::function<void(const KeyEvent&)>& on_event) override;
  // Any thread; never waits.
  void stop() override;

  // A factory for the supervisor.
  static KeyListenerFactory factory(Options options);

 private:
  Options options_;
  int wake_fd_ = -1;
  std::atomic<bool> stop_requested_{false};
};

}  // namespace marlune::platform
