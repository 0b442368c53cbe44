#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/key_synth.h"

namespace marlune::testing {

// Records key events as "+ControlLeft" (press) and "-ControlLeft" (release).
class FakeKeySynth final : public platform::KeySynth {
 public:
  Result<void, std::string> send(platform::Key key, platform::KeyAction action) override {
    std::function<void(platform::Key)> hook;
    {
      std::lock_guard lock(mutex_);
      if (fail_at && *fail_at == attempts_++) return unexpected(std::string("BadValue"));
      const bool press = action == platform::KeyAction::Press;
      events.push_back(fmt::format("{}{}", press ? '+' : '-', platform::key_name(key)));
      if (press) hook = on_press;
    }
    if (hook) hook(key);
    return {};
  }
  Result<std::vector<std::string>, std::string> release_held_modifiers() override {
    std::lock_guard lock(mutex_);
    events.push_back("release-held");
    return std::exchange(held, {});
  }

  std::vector<std::string> recorded() {
    std::lock_guard lock(mutex_);
    return events;
  }

  // Scripted state; set before the code under test runs.
  std::optional<int> fail_at;  // the n-th send() (from 0) fails
  std::vector<std::string> held;
  // Runs after each press, outside the lock: the test plays the target application here.
  std::function<void(platform::Key)> on_press;
  std::vector<std::string> events;

 private:
  std::mutex mutex_;
  int attempts_ = 0;
};

}  // namespace marlune::testing
