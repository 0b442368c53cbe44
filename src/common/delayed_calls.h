#pragma once

// Calls that run once after a delay on a clock, each on a thread this object owns: dropping it
// (or cancel_all) ends every pending call without running it and joins its thread, so that
// nothing it started outlives it.

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/clock.h"

namespace marlune {

class DelayedCalls {
 public:
  // When a call throws, "<name> failed: <what>" is logged.
  explicit DelayedCalls(std::string name) : name_(std::move(name)) {}
  // Any thread but a call's own (that aborts: the call would go on inside a destroyed object).
  ~DelayedCalls();
  DelayedCalls(const DelayedCalls&) = delete;
  DelayedCalls& operator=(const DelayedCalls&) = delete;

  // Any thread. Runs `fn` on a thread of its own once `clock` reaches `deadline`, unless it is
  // cancelled first. `clock` must outlive this object.
  void after(Clock& clock, Clock::time_point deadline, std::function<void()> fn);
  // Any thread, also a call's own: no pending call runs any more; returns once their threads
  // have ended. A call's own thread stays here, to be joined once it has ended.
  void cancel_all();

 private:
  struct Call;
  std::string name_;
  std::mutex mutex_;
  std::list<std::shared_ptr<Call>> calls_;
};

}  // namespace marlune
