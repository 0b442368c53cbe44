#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/clock.h"

namespace marlune::testing {

// A clock that moves only when the test says so. Waiters re-check every millisecond of real
// time, so a wait never misses an advance.
class FakeClock final : public Clock {
 public:
  time_point now() const override { return time_point(duration(now_.load())); }

  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                  const std::function<bool()>& stop) override {
    {
      std::lock_guard record(waits_mutex_);
      waits_.push_back(deadline - now());
    }
    waiters_.fetch_add(1);
    while (!stop() && now() < deadline) cv.wait_for(lock, std::chrono::milliseconds(1));
    waiters_.fetch_sub(1);
    return stop();
  }

  void advance(duration d) { now_.fetch_add(d.count()); }
  void set(time_point t) { now_.store(t.time_since_epoch().count()); }
  // How many threads wait on this clock right now.
  int waiters() const { return waiters_.load(); }
  // How far ahead each wait so far was to end, in the order the waits began.
  std::vector<duration> waits() const {
    std::lock_guard lock(waits_mutex_);
    return waits_;
  }
  void clear_waits() {
    std::lock_guard lock(waits_mutex_);
    waits_.clear();
  }

 private:
  mutable std::mutex waits_mutex_;
  std::vector<duration> waits_;
  std::atomic<duration::rep> now_{duration(std::chrono::hours(1)).count()};
  std::atomic<int> waiters_{0};
};

}  // namespace marlune::testing
