#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace marlune {

// A fixed set of worker threads running queued jobs in order of arrival. Each job runs under
// the pool's stop token (see StopScope). stop() and the destructor drop what has not started,
// ask the running jobs to stop, and join.
class ThreadPool {
 public:
  // `name` is the threads', in the list of threads still running at exit.
  explicit ThreadPool(std::size_t threads, std::string name = "Worker pool");
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Any thread; never waits.
  void submit(std::function<void()> job);
  // Any thread but a worker's own; waits for the running jobs to end. Later submits are dropped.
  void stop();

 private:
  void loop();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::stop_source stop_;
  std::vector<std::thread> threads_;
};

}  // namespace marlune
