#pragma once

// Every thread the program starts is counted under a name while it runs, so that the end of
// run() can say which of them would outlive it.

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace marlune {

// Any thread. Starts `fn` on a new thread, counted under `name` from before it starts until `fn`
// has returned and what it held is gone. Throws std::system_error as std::thread does.
std::thread start_thread(std::string name, std::function<void()> fn);

// Counts the calling thread while it lives, for a thread not made by start_thread (one that
// needs a stack size of its own). The thread that made it must be the one that destroys it.
class LiveThreadScope {
 public:
  explicit LiveThreadScope(std::string name);
  ~LiveThreadScope();
  LiveThreadScope(const LiveThreadScope&) = delete;
  LiveThreadScope& operator=(const LiveThreadScope&) = delete;

 private:
  std::uint64_t id_;
};

// Any thread; never waits long. The names of the counted threads still running, oldest first.
std::vector<std::string> live_threads();

}  // namespace marlune
