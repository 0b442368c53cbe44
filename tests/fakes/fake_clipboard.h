#pragma once

#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.h"

namespace marlune::testing {

// CLIPBOARD and PRIMARY in memory. `fetch()` plays the target application reading a selection,
// `fetch_by_manager()` a clipboard manager, `own()` another program taking it over. Writes and
// fetches of both are recorded in one list each, PRIMARY's as "primary <text>".
class FakeClipboard final : public platform::Clipboard {
 public:
  using Selection = platform::Selection;

  Result<std::optional<std::string>, std::string> read_text(Selection which) override {
    std::lock_guard lock(mutex_);
    if (read_fails) return unexpected(std::string("read failed"));
    return slot(which);
  }
  Result<void, std::string> set_text(Selection which, const std::string& t) override {
    {
      std::lock_guard lock(mutex_);
      if (write_fails && !write_lands_late) return unexpected(std::string("write failed"));
      slot(which) = t;
      writes.push_back(tagged(which, t));
      fetches_[index(which)] = 0;
      lost_[index(which)] = false;
      ours_[index(which)] = true;
    }
    if (after_set) after_set(which);
    if (write_fails) return unexpected(std::string("write failed"));
    return {};
  }
  void count_fetches_by(Selection which, platform::WindowHandle target) override {
    std::lock_guard lock(mutex_);
    targets_[index(which)] = target;
  }
  std::uint64_t fetch_count(Selection which) override {
    std::lock_guard lock(mutex_);
    return fetches_[index(which)];
  }
  bool owns(Selection which) override {
    std::lock_guard lock(mutex_);
    return ours_[index(which)] && !lost_[index(which)];
  }
  platform::FetchWait wait_for_fetch(Selection which, std::uint64_t seen, std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    ++waiting_;
    cv_.notify_all();
    const auto i = index(which);
    cv_.wait_for(lock, timeout, [&] { return fetches_[i] > seen || lost_[i]; });
    --waiting_;
    if (fetches_[i] > seen) return platform::FetchWait::Fetched;
    return lost_[i] ? platform::FetchWait::Lost : platform::FetchWait::TimedOut;
  }
  // The window whose application's fetches count, as the code under test named it last.
  platform::WindowHandle counted_target(Selection which = Selection::Clipboard) {
    std::lock_guard lock(mutex_);
    return targets_[index(which)];
  }

  Result<bool, std::string> owned_by_client_of(Selection which, platform::WindowHandle window) override {
    std::lock_guard lock(mutex_);
    if (owner_query_fails) return unexpected(std::string("no display"));
    const auto owner = which == Selection::Primary ? primary_owner : clipboard_owner;
    return owner != 0 && owner == window;
  }

  // Waits until the code under test waits for a fetch, at most `timeout`: a slow target.
  bool wait_until_waited_on(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return waiting_ > 0; });
  }

  // Another program reads a selection; returns what it got.
  std::optional<std::string> fetch(Selection which = Selection::Clipboard) {
    std::lock_guard lock(mutex_);
    ++fetches_[index(which)];
    fetched.push_back(tagged(which, slot(which).value_or("")));
    cv_.notify_all();
    return slot(which);
  }
  // A clipboard manager reads a selection: recorded, never counted.
  std::optional<std::string> fetch_by_manager(Selection which = Selection::Clipboard) {
    std::lock_guard lock(mutex_);
    fetched.push_back("manager " + tagged(which, slot(which).value_or("")));
    return slot(which);
  }
  // Another program takes a selection (a copy, or a selection, in the target application; a
  // clipboard manager that keeps the text).
  void own(std::optional<std::string> t, Selection which = Selection::Clipboard) {
    std::lock_guard lock(mutex_);
    slot(which) = std::move(t);
    if (ours_[index(which)]) lost_[index(which)] = true;
    cv_.notify_all();
  }
  std::optional<std::string> current(Selection which = Selection::Clipboard) {
    std::lock_guard lock(mutex_);
    return slot(which);
  }

  // Scripted state; set before the code under test runs.
  std::optional<std::string> text;     // CLIPBOARD
  std::optional<std::string> primary;  // PRIMARY
  bool read_fails = false;
  // The client that owns each selection, named by one of its windows; 0: no one.
  platform::WindowHandle clipboard_owner = 0;
  platform::WindowHandle primary_owner = 0;
  bool owner_query_fails = false;
  bool write_fails = false;
  // With write_fails: the write reports a time-out but still takes effect (a busy main loop).
  bool write_lands_late = false;
  // Runs after each write has landed: a clipboard manager that reacts to every change.
  std::function<void(Selection)> after_set;
  std::vector<std::string> writes;
  std::vector<std::string> fetched;

 private:
  static std::size_t index(Selection which) { return static_cast<std::size_t>(which); }
  static std::string tagged(Selection which, const std::string& t) {
    return which == Selection::Primary ? "primary " + t : t;
  }
  std::optional<std::string>& slot(Selection which) { return which == Selection::Primary ? primary : text; }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::array<std::uint64_t, 2> fetches_{};
  std::array<bool, 2> ours_{};
  std::array<bool, 2> lost_{};
  std::array<platform::WindowHandle, 2> targets_{};
  int waiting_ = 0;
};

}  // namespace marlune::testing
