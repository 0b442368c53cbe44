#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/key_listener.h"

namespace marlune::testing {

// A key listener the test drives: deliver() calls the running listener's callback on the test's
// thread, end() makes run() return as a dead listener would.
class FakeKeyListener final : public platform::KeyListener {
 public:
  struct Control {
    std::mutex mutex;
    std::condition_variable cv;
    const std::function<void(const platform::KeyEvent&)>* callback = nullptr;
    bool stop_called = false;
    bool ended = false;
    std::optional<std::string> error;
    bool running = false;
  };

  explicit FakeKeyListener(std::shared_ptr<Control> c) : c_(std::move(c)) {}

  Result<void, std::string> run(const std::function<void(const platform::KeyEvent&)>& on_event) override {
    std::unique_lock lock(c_->mutex);
    c_->callback = &on_event;
    c_->running = true;
    c_->cv.notify_all();
    c_->cv.wait(lock, [&] { return c_->stop_called || c_->ended; });
    c_->callback = nullptr;
    c_->running = false;
    c_->cv.notify_all();
    if (c_->ended && c_->error) return unexpected(*c_->error);
    return {};
  }

  void stop() override {
    std::lock_guard lock(c_->mutex);
    c_->stop_called = true;
    c_->cv.notify_all();
  }

 private:
  std::shared_ptr<Control> c_;
};

// Makes FakeKeyListeners and keeps their controls, newest last.
class FakeKeyListenerFactory {
 public:
  platform::KeyListenerFactory factory() {
    return [this] {
      auto c = std::make_shared<FakeKeyListener::Control>();
      std::lock_guard lock(mutex_);
      made_.push_back(c);
      return std::make_unique<FakeKeyListener>(c);
    };
  }

  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return made_.size();
  }

  std::shared_ptr<FakeKeyListener::Control> at(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return i < made_.size() ? made_[i] : nullptr;
  }

  // Waits up to 5 s until listener `i` runs.
  bool wait_running(std::size_t i) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto c = at(i)) {
        std::unique_lock lock(c->mutex);
        if (c->cv.wait_until(lock, deadline, [&] { return c->running; })) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // Calls listener `i`'s callback; false when it does not run.
  static bool deliver(FakeKeyListener::Control& c, const platform::KeyEvent& e) {
    std::lock_guard lock(c.mutex);
    if (!c.running || c.callback == nullptr) return false;
    (*c.callback)(e);
    return true;
  }

  // Makes listener `i`'s run() return, with `error` or without.
  static void end(FakeKeyListener::Control& c, std::optional<std::string> error) {
    std::lock_guard lock(c.mutex);
    c.ended = true;
    c.error = std::move(error);
    c.cv.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeKeyListener::Control>> made_;
};

}  // namespace marlune::testing
