/*
 * Formats system times as RFC 3339 text or a plain date, and supplies the real implementation of
 * the replaceable clock. The formatters share one path: split cuts the time into whole seconds and
 * nanoseconds, the C library breaks the seconds into calendar fields, and fraction prints the rest
 * where it is wanted. The reentrant gmtime_r and localtime_r fill a local struct, so threads don't
 * share a result buffer.
 */
#include "common/clock.h"

#include <ctime>

#include <fmt/format.h>

namespace marlune {
namespace {

// Uses the shortest group of digits that loses nothing: 120'000'000 gives ".120", 1'500 gives
// ".000001500".
std::string fraction(long nanos) {
  if (nanos == 0) return "";
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

struct Split {
  std::time_t seconds;
  long nanos;
};

Split split(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns / 1'000'000'000;
  auto rest = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow to keep nanos in 0 to
  // 999'999'999: -1 ns becomes second -1 with 999'999'999.
  if (rest < 0) {
    rest += 1'000'000'000;
    --secs;
  }
  return {static_cast<std::time_t>(secs), static_cast<long>(rest)};
}

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                  const std::function<bool()>& stop) override {
    // The predicate form goes back to sleep after spurious wake-ups and returns the last value of
    // stop().
    return cv.wait_until(lock, deadline, stop);
  }
};

}  // namespace

std::string utc_rfc3339(std::chrono::system_clock::time_point t) {
  auto [secs, nanos] = split(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, fraction(nanos));
}

std::string now_utc_rfc3339() { return utc_rfc3339(std::chrono::system_clock::now()); }

std::string local_rfc3339(std::chrono::system_clock::time_point t) {
  auto [secs, nanos] = split(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first so that the divisions work on a positive number: -12600 prints as
  // "-03:30".
  if (off < 0) off = -off;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction(nanos), sign, off / 3600,
                     (off % 3600) / 60);
}

std::string local_date(std::chrono::system_clock::time_point t) {
  auto [secs, nanos] = split(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

Clock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace marlune
