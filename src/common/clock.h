#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace marlune {

// RFC 3339 in UTC with "+00:00" and 0, 3, 6 or 9 fraction digits, as many as the value needs.
std::string utc_rfc3339(std::chrono::system_clock::time_point t);
std::string now_utc_rfc3339();
// RFC 3339 in local time with its numeric offset, fraction digits as above.
std::string local_rfc3339(std::chrono::system_clock::time_point t);
// Local "YYYY-MM-DD" of a time.
std::string local_date(std::chrono::system_clock::time_point t);

// A monotonic clock that tests can replace. Timing rules read `now()` and wait through `wait_until`.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Waits on `cv` (whose mutex `lock` holds) until `stop()` holds or `deadline` passes on this
  // clock. Returns `stop()`.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                          const std::function<bool()>& stop) = 0;
};

// The process's steady clock.
Clock& steady_clock();

}  // namespace marlune
