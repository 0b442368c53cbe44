#include "common/thread_group.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/log.h"
#include "common/stop_scope.h"

namespace marlune {

void ThreadGroup::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  try {
    std::thread([this, fn = std::move(fn), stop = stop_.get_token()]() mutable {
      StopScope scope(stop);
      // An escaping exception would end the whole program; it ends this thread alone.
      try {
        fn();
      } catch (const std::exception& e) {
        log::get(log_target_).error("{} thread crashed: {}", name_, e.what());
      } catch (...) {
        log::get(log_target_).error("{} thread crashed: Unknown panic", name_);
      }
      fn = nullptr;  // what the thread held goes before it counts as ended
      std::lock_guard lock(mutex_);
      --running_;
      ended_.notify_all();
    }).detach();
  } catch (const std::exception&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::exit(101);
  }
}

bool ThreadGroup::wait_ended(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return ended_.wait_for(lock, timeout, [this] { return running_ == 0; });
}

}  // namespace marlune
