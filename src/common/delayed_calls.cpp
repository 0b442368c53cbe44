/*
 * Runs each delayed function on its own thread, which sleeps on a private condition variable until
 * the deadline or a stop request. The list under mutex_ owns the threads, and they are joined
 * either by a later after(), once they have flagged their end, or by cancel_all. Joins of threads
 * that may still be running happen outside mutex_, because a running call may itself use this
 * object.
 */
#include "common/delayed_calls.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <stop_token>

#include "common/live_threads.h"
#include "common/log.h"

namespace marlune {

struct DelayedCalls::Call {
  std::stop_source stop;
  std::thread thread;
  // The thread's own share: it may end after the call was taken off the list.
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

DelayedCalls::~DelayedCalls() {
  cancel_all();
  std::lock_guard lock(mutex_);
  if (!calls_.empty()) {
    std::fprintf(stderr, "%s: delayed calls were destroyed by one of their own calls\n", name_.c_str());
    std::abort();
  }
}

void DelayedCalls::after(Clock& clock, Clock::time_point deadline, std::function<void()> fn) {
  auto call = std::make_shared<Call>();
  // Held until the call is on the list, so a function that fires at once and cancels waits here
  // and then finds its own entry.
  std::lock_guard lock(mutex_);
  // Ended calls are reaped here, so the list stays as long as what is pending.
  for (auto it = calls_.begin(); it != calls_.end();) {
    // The flag is set as the thread's last step, so this join is brief even under mutex_.
    if ((*it)->ended->load()) {
      (*it)->thread.join();
      it = calls_.erase(it);
    } else {
      ++it;
    }
  }
  try {
    call->thread = start_thread(name_, [&clock, deadline, fn = std::move(fn), ended = call->ended, name = name_,
                                        stop = call->stop.get_token()]() mutable {
      std::mutex mutex;
      std::condition_variable cv;
      {
        std::stop_callback wake(stop, [&] {
          // Taking the mutex keeps the notification from falling between the waiter's check and
          // its sleep, where it would be lost.
          std::lock_guard guard(mutex);
          cv.notify_all();
        });
        // Declared after the callback so that it unlocks first: the callback's destructor waits
        // for a running callback, which may need this mutex.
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
      // Captured objects are destroyed before the flag is set, as their destructors may still call
      // into this object.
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
  // Every thread is told to stop before the first join, so they wind down together.
  for (auto& c : calls) c->stop.request_stop();
  std::shared_ptr<Call> own;
  for (auto& c : calls) {
    if (c->thread.get_id() == std::this_thread::get_id()) {
      own = c;
    } else if (c->thread.joinable()) {
      c->thread.join();
    }
  }
  // Still running (it is the caller): a later call, cancel or the end joins it.
  if (own) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(own));
  }
}

}  // namespace marlune
