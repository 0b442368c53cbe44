#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/window_tracker.h"

namespace marlune::testing {

// A desktop whose active window the test sets. Activating a window makes it the active one
// when the test names it in `windows`.
class FakeWindowTracker final : public platform::WindowTracker {
 public:
  Result<platform::ActiveWindow, std::string> active_window() override {
    std::lock_guard lock(mutex_);
    if (!query_error.empty()) return unexpected(query_error);
    return active;
  }
  Result<void, std::string> activate(platform::WindowHandle window) override {
    std::lock_guard lock(mutex_);
    activations.push_back(window);
    for (const auto& w : windows)
      if (w.handle == window) {
        active = w;
        return {};
      }
    return unexpected(std::string("no such window"));
  }

  void set_active(platform::ActiveWindow w) {
    std::lock_guard lock(mutex_);
    active = w;
    windows.push_back(std::move(w));
  }

  // Scripted state; set before the code under test runs.
  platform::ActiveWindow active;
  std::vector<platform::ActiveWindow> windows;
  std::string query_error;  // non-empty: active_window() fails with it
  std::vector<platform::WindowHandle> activations;

 private:
  std::mutex mutex_;
};

}  // namespace marlune::testing
