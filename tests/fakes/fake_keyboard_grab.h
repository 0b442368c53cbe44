#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/keyboard_grab.h"

namespace marlune::testing {

// Answers whether another client holds the keyboard as scripted, and counts the checks.
class FakeKeyboardGrab final : public platform::KeyboardGrab {
 public:
  Result<State, std::string> state() override {
    std::function<bool(int)> script;
    int n = 0;
    {
      std::lock_guard lock(mutex_);
      n = checks_++;
      script = answer;
    }
    if (fails) return unexpected(std::string("BadAccess"));
    return State{script ? script(n) : held.load(), began.load(), began_before_keys.value_or(began.load())};
  }
  int checks() {
    std::lock_guard lock(mutex_);
    return checks_;
  }
  // Another client takes the keyboard now.
  void take() {
    ++began;
    held = true;
  }

  std::atomic<bool> held{false};
  std::atomic<std::uint64_t> began{0};
  std::atomic<bool> fails{false};
  // What the server order says `began` was at the latest first key; `began` when unset. Set
  // before the code under test runs.
  std::optional<std::uint64_t> began_before_keys;
  // When set, answers the n-th check (from 0) instead of `held`; set before the code under test runs.
  std::function<bool(int)> answer;

 private:
  std::mutex mutex_;
  int checks_ = 0;
};

}  // namespace marlune::testing
