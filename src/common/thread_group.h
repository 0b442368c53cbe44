#pragma once

// Threads started on demand and owned by their group: its end stops and joins them. A group that
// is never destroyed (a module's static) is waited for and joined by wait_ended() at quit (a
// thread still running while statics go away would use freed state).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace marlune {

class ThreadGroup {
 public:
  // When a thread's body throws, "<name> thread crashed: <what>" is logged on `log_target`.
  explicit ThreadGroup(std::string name, std::string log_target = "marlune_lib")
      : name_(std::move(name)), log_target_(std::move(log_target)) {}
  // Stops and joins every thread of the group. Never on one of its own threads: that is a
  // fault of the caller, and it aborts (the thread would go on inside a destroyed group).
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Any thread. Starts `fn` on a thread of its own, under the group's stop token (see
  // stop_scope.h); not being able to start one is fatal ("failed to spawn thread", status 101).
  void spawn(std::function<void()> fn);
  // Any thread but the group's own; waits at most `timeout` until every thread of the group has
  // ended, and joins those that have.
  bool wait_ended(std::chrono::milliseconds timeout);
  // Any thread; stops the token of every thread of the group, those started later included.
  void request_stop() { stop_.request_stop(); }
  // Any thread. The token its threads run under, for work of the group's owner elsewhere.
  std::stop_token stop_token() const { return stop_.get_token(); }

 private:
  struct Member {
    std::thread thread;
    bool ended = false;
  };
  std::string name_;
  std::string log_target_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::size_t running_ = 0;
  // Ended members are joined and dropped at the next spawn.
  std::list<Member> members_;
  // Takes the ended members out, to be joined without the lock.
  std::list<Member> take_ended();
  std::stop_source stop_;
};

}  // namespace marlune
