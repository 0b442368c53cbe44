#include "common/thread_group.h"

#include <cstdio>
#include <cstdlib>

#include "common/live_threads.h"
#include "common/log.h"
#include "common/stop_scope.h"

namespace marlune {

ThreadGroup::~ThreadGroup() {
  request_stop();
  std::list<Member> members;
  {
    std::lock_guard lock(mutex_);
    members.swap(members_);
  }
  for (auto& m : members) {
    if (m.thread.get_id() == std::this_thread::get_id()) {
      // Neither join (a deadlock) nor detach (its tail would use this group) can serve.
      std::fprintf(stderr, "%s: a thread group was destroyed on one of its own threads\n", name_.c_str());
      std::abort();
    }
  }
  for (auto& m : members) {
    if (m.thread.joinable()) m.thread.join();
  }
}

std::list<ThreadGroup::Member> ThreadGroup::take_ended() {
  std::list<Member> ended;
  for (auto it = members_.begin(); it != members_.end();) {
    auto next = std::next(it);
    if (it->ended) ended.splice(ended.end(), members_, it);
    it = next;
  }
  return ended;
}

void ThreadGroup::spawn(std::function<void()> fn) {
  std::list<Member> reaped;
  std::lock_guard lock(mutex_);
  reaped = take_ended();
  // Held until the thread is in place, so that its end finds its own member.
  auto member = members_.emplace(members_.end());
  ++running_;
  try {
    member->thread = start_thread(name_, [this, member, fn = std::move(fn), stop = stop_.get_token()]() mutable {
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
      member->ended = true;
      --running_;
      ended_.notify_all();
    });
  } catch (const std::exception&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::exit(101);
  }
  for (auto& m : reaped) m.thread.join();
}

bool ThreadGroup::wait_ended(std::chrono::milliseconds timeout) {
  std::list<Member> ended;
  bool all = false;
  {
    std::unique_lock lock(mutex_);
    all = ended_.wait_for(lock, timeout, [this] { return running_ == 0; });
    ended = take_ended();
  }
  for (auto& m : ended) m.thread.join();
  return all;
}

}  // namespace marlune
