#include "common/periodic_worker.h"

namespace marlune {

PeriodicWorker::PeriodicWorker(Clock& clock, Clock::duration period, std::function<void()> tick)
    : clock_(clock), period_(period), tick_(std::move(tick)), thread_([this] { loop(); }) {}

PeriodicWorker::~PeriodicWorker() { stop(); }

void PeriodicWorker::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void PeriodicWorker::loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (wait_or_stop(clock_, lock, cv_, period_, [this] { return stopping_; })) break;
    lock.unlock();
    tick_();
    lock.lock();
  }
}

bool wait_or_stop(Clock& clock, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  Clock::duration d, const std::function<bool()>& stop) {
  return clock.wait_until(lock, cv, clock.now() + d, stop);
}

}  // namespace marlune
