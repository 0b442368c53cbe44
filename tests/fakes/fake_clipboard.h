#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.h"

namespace marlune::testing {

// A clipboard in memory. `fetch()` plays another program reading the text.
class FakeClipboard final : public platform::Clipboard {
 public:
  Result<std::optional<std::string>, std::string> read_text() override {
    std::lock_guard lock(mutex_);
    if (read_fails) return unexpected(std::string("read failed"));
    return text;
  }
  Result<void, std::string> set_text(const std::string& t) override {
    std::lock_guard lock(mutex_);
    if (write_fails && !write_lands_late) return unexpected(std::string("write failed"));
    text = t;
    writes.push_back(t);
    fetches_ = 0;
    if (write_fails) return unexpected(std::string("write failed"));
    return {};
  }
  std::uint64_t fetch_count() override {
    std::lock_guard lock(mutex_);
    return fetches_;
  }
  bool wait_for_fetch(std::uint64_t seen, std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    ++waiting_;
    cv_.notify_all();
    const bool fetched_now = cv_.wait_for(lock, timeout, [&] { return fetches_ > seen; });
    --waiting_;
    return fetched_now;
  }

  // Waits until the code under test waits for a fetch, at most `timeout`: a slow target.
  bool wait_until_waited_on(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return waiting_ > 0; });
  }

  // Another program reads the clipboard; returns what it got.
  std::optional<std::string> fetch() {
    std::lock_guard lock(mutex_);
    ++fetches_;
    fetched.push_back(text.value_or(""));
    cv_.notify_all();
    return text;
  }
  // Another program takes the clipboard (a copy in the target application).
  void own(std::optional<std::string> t) {
    std::lock_guard lock(mutex_);
    text = std::move(t);
  }
  std::optional<std::string> current() {
    std::lock_guard lock(mutex_);
    return text;
  }

  // Scripted state; set before the code under test runs.
  std::optional<std::string> text;
  bool read_fails = false;
  bool write_fails = false;
  // With write_fails: the write reports a time-out but still takes effect (a busy main loop).
  bool write_lands_late = false;
  std::vector<std::string> writes;
  std::vector<std::string> fetched;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t fetches_ = 0;
  int waiting_ = 0;
};

}  // namespace marlune::testing
