/*
 * Workers share one locked queue: submit() appends a job and wakes one, loop() runs the front job
 * unlocked, and stop() empties the queue, signals the token and joins.
 */
#include "common/thread_pool.h"

#include "common/live_threads.h"
#include "common/stop_scope.h"

namespace marlune {

ThreadPool::ThreadPool(std::size_t threads, std::string name) {
  for (std::size_t i = 0; i < threads; ++i) threads_.push_back(start_thread(name, [this] { loop(); }));
}

ThreadPool::~ThreadPool() { stop(); }

void ThreadPool::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  stop_.request_stop();
  cv_.notify_all();
  for (auto& t : threads_) {
    // The destructor calls stop() again after an explicit one; threads already joined are skipped
    // here.
    if (t.joinable()) t.join();
  }
  // What the dropped jobs hold goes here, outside the lock.
}

void ThreadPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void ThreadPool::loop() {
  StopScope scope(stop_.get_token());
  for (;;) {
    // Scoped to one pass, so a finished job's captures are freed before the worker waits again.
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace marlune
