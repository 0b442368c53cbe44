/*
 * Runs a callback on a thread of its own, one period before each tick. The loop sleeps until
 * woken_ is set, then ticks until the callback answers false with no wake() pending. One mutex
 * guards both flags and is released during a tick, so wake() and stop() can set them meanwhile.
 */
#include "common/periodic_worker.h"

#include <exception>
#include <utility>

#include "common/live_threads.h"
#include "common/log.h"

namespace marlune {

// thread_ is declared last, so everything loop() uses is built before the thread starts.
OnDemandWorker::OnDemandWorker(Clock& clock, Clock::duration period, std::function<bool()> tick, std::string name)
    : clock_(clock), period_(period), tick_(std::move(tick)), thread_(start_thread(std::move(name), [this] { loop(); })) {}

OnDemandWorker::~OnDemandWorker() { stop(); }

void OnDemandWorker::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  cv_.notify_all();
}

void OnDemandWorker::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  // A repeated stop() finds nothing left to join, and a thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void OnDemandWorker::loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    cv_.wait(lock, [this] { return stopping_ || woken_; });
    if (stopping_) return;
    woken_ = false;
    for (bool more = true; more;) {
      if (wait_or_stop(clock_, lock, cv_, period_, [this] { return stopping_; })) return;
      lock.unlock();
      more = run_tick();
      lock.lock();
      // While the tick answers true, woken_ is left alone; the first false uses it up, and that
      // buys one more tick.
      more = more || std::exchange(woken_, false);
    }
  }
}

// A tick that throws is logged and the series goes on: one bad tick must not end the program.
bool OnDemandWorker::run_tick() noexcept {
  try {
    return tick_();
  } catch (const std::exception& e) {
    log::app().error("Periodic work failed: {}", e.what());
  } catch (...) {
    log::app().error("Periodic work failed: {}", "unknown error");
  }
  return true;
}

PeriodicWorker::PeriodicWorker(Clock& clock, Clock::duration period, std::function<void()> tick, std::string name)
    : worker_(
          clock, period,
          [tick = std::move(tick)] {
            tick();
            return true;
          },
          std::move(name)) {
  // The wrapped tick always answers true, so this single wake starts a series that only stopping
  // ends.
  worker_.wake();
}

bool wait_or_stop(Clock& clock, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  Clock::duration d, const std::function<bool()>& stop) {
  return clock.wait_until(lock, cv, clock.now() + d, stop);
}

}  // namespace marlune
