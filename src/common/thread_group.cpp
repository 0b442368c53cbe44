#include "common/thread_group.h"

#include <cstdio>
#include <cstdlib>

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
    if (m.thread.get_id() == std::this_thread::get_id()) m.thread.detach();
    else if (m.thread.joinable()) m.thread.join();
  }
}

void ThreadGroup::spawn(std::function<void()> fn) {
  std::list<Member> reaped;
  std::lock_guard lock(mutex_);
  for (auto it = members_.begin(); it != members_.end();) {
    auto next = std::next(it);
    if (it->ended) reaped.splice(reaped.end(), members_, it);
    it = next;
  }
  // Held until the thread is in place, so that its end finds its own member.
  auto member = members_.emplace(members_.end());
  ++running_;
  try {
    member->thread = std::thread([this, member, fn = std::move(fn), stop = stop_.get_token()]() mutable {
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
  std::unique_lock lock(mutex_);
  return ended_.wait_for(lock, timeout, [this] { return running_ == 0; });
}

}  // namespace marlune
