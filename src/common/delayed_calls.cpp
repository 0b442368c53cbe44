#include "common/delayed_calls.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <stop_token>

#include "common/log.h"

namespace marlune {

struct DelayedCalls::Call {
  std::jthread thread;
  // The thread's own share: it may end after the call was taken off the list.
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

void DelayedCalls::after(Clock& clock, Clock::time_point deadline, std::function<void()> fn) {
  auto call = std::make_shared<Call>();
  std::lock_guard lock(mutex_);
  // Ended calls are reaped here, so the list stays as long as what is pending.
  for (auto it = calls_.begin(); it != calls_.end();) {
    if ((*it)->ended->load()) {
      (*it)->thread.join();
      it = calls_.erase(it);
    } else {
      ++it;
    }
  }
  try {
    call->thread = std::jthread([&clock, deadline, fn = std::move(fn), ended = call->ended, name = name_](
                                    std::stop_token stop) mutable {
      std::mutex mutex;
      std::condition_variable cv;
      {
        std::stop_callback wake(stop, [&] {
          std::lock_guard guard(mutex);
          cv.notify_all();
        });
        std::unique_lock wait(mutex);
        clock.wait_until(wait, cv, deadline, [&] { return stop.stop_requested(); });
      }
      if (!stop.stop_requested()) {
        try {
          fn();
        } catch (const std::exception& e) {
          log::app().error("{} failed: {}", name, e.what());
        } catch (...) {
          log::app().error("{} failed: unknown error", name);
        }
      }
      fn = nullptr;
      ended->store(true);
    });
  } catch (const std::exception&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::exit(101);
  }
  calls_.push_back(std::move(call));
}

void DelayedCalls::cancel_all() {
  std::list<std::shared_ptr<Call>> calls;
  {
    std::lock_guard lock(mutex_);
    calls.swap(calls_);
  }
  for (auto& c : calls) c->thread.request_stop();
  for (auto& c : calls) {
    if (c->thread.get_id() == std::this_thread::get_id()) {
      c->thread.detach();
    } else if (c->thread.joinable()) {
      c->thread.join();
    }
  }
}

}  // namespace marlune
