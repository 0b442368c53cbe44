#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/clock.h"

namespace marlune {

// Runs `tick` every `period` while there is work: each tick answers whether another should
// follow. After a false the thread sleeps, with no time-out at all, until wake(). Starts asleep.
// Destruction or stop() interrupts any wait at once and joins the thread (a running tick
// finishes first). A tick that throws is logged and counts as asking for another.
class OnDemandWorker {
 public:
  // `name` is the thread's, in the list of threads still running at exit.
  OnDemandWorker(Clock& clock, Clock::duration period, std::function<bool()> tick,
                 std::string name = "Periodic worker");
  ~OnDemandWorker();
  OnDemandWorker(const OnDemandWorker&) = delete;
  OnDemandWorker& operator=(const OnDemandWorker&) = delete;

  // Any thread; never waits. The next tick comes one period later; during a series of ticks it
  // keeps the series going after a false.
  void wake();
  // Any thread but the worker's own; waits for a running tick to end.
  void stop();

 private:
  void loop();
  bool run_tick() noexcept;

  Clock& clock_;
  Clock::duration period_;
  std::function<bool()> tick_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool woken_ = false;
  std::thread thread_;
};

// Runs `tick` every `period` on its own thread, on the given clock. Destruction or stop()
// interrupts the wait at once and joins the thread (a running tick finishes first).
class PeriodicWorker {
 public:
  PeriodicWorker(Clock& clock, Clock::duration period, std::function<void()> tick,
                 std::string name = "Periodic worker");
  PeriodicWorker(const PeriodicWorker&) = delete;
  PeriodicWorker& operator=(const PeriodicWorker&) = delete;

  // Any thread but the worker's own; waits for a running tick to end.
  void stop() { worker_.stop(); }

 private:
  OnDemandWorker worker_;
};

// Waits `d` on `clock` unless `stop` becomes true first; returns whether it stopped. For loops
// that own their own mutex and condition variable.
bool wait_or_stop(Clock& clock, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  Clock::duration d, const std::function<bool()>& stop);

}  // namespace marlune
