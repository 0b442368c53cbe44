#pragma once

// The stop token of the work running on a thread. Network waits (HTTP, the speech WebSocket)
// look at it and end early once a stop is requested, so that quitting never waits on a peer.

#include <stop_token>

namespace marlune {

// The calling thread's token; one that never stops outside every StopScope. Any thread.
std::stop_token current_stop_token();

// Makes `token` the calling thread's token while it lives; the previous one comes back after.
class StopScope {
 public:
  explicit StopScope(std::stop_token token);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  std::stop_token previous_;
};

}  // namespace marlune
