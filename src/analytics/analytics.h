#pragma once

// Usage events, queued in memory and sent to the analytics service in batches (every 30 s and
// whenever ten are waiting). Nothing reaches the disk; events that cannot be sent are dropped.
// Every function here may be called from any thread and never blocks on the network. At quit
// shut_down() ends every send (one under way is cancelled): there is no flush at exit.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/periodic_worker.h"
#include "common/thread_group.h"

namespace marlune::analytics {

struct CapturePayload {
  std::string api_key;
  std::string event;
  std::string distinct_id;
  std::string timestamp;
  nlohmann::json properties;
};

// {"api_key", "event", "distinct_id", "timestamp", "properties"} in this order.
nlohmann::ordered_json to_json(const CapturePayload& p);
// {"api_key", "batch"}.
std::string batch_body(const std::string& api_key, const std::vector<CapturePayload>& events);

using Queue = std::vector<CapturePayload>;

struct SharedQueue {
  std::mutex mutex;
  Queue events;
};

// How often whatever waits is sent.
inline constexpr std::chrono::seconds kFlushPeriod{30};

class Reporter {
 public:
  Reporter(std::string api_key, std::string host, std::string distinct_id, std::string_view platform,
           std::string_view app_version, std::string_view locale, Clock& clock = steady_clock(),
           Clock::duration flush_period = kFlushPeriod);
  // Shuts down first.
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  void track(std::string_view event, nlohmann::json properties);
  void set_enabled(bool enabled);
  bool enabled() const { return enabled_->load(); }
  void set_identity_context(const std::optional<std::string>& user_id);
  void clear_identity_context();
  // Starts a one-shot send on its own thread; none once shut down.
  void flush();
  std::size_t queued() const;
  // Any thread but a send's own. Cancels the periodic and the one-shot sends, the one under way
  // included, and joins their threads; later events are queued and never sent. Waits at most
  // about 2 s for a one-shot send to end (a cancelled one ends at once).
  void shut_down();

 private:
  std::string api_key_;
  std::string host_;
  std::string distinct_id_;
  nlohmann::json base_properties_;
  mutable std::mutex identity_mutex_;
  nlohmann::json identity_context_ = nlohmann::json::object();
  std::shared_ptr<SharedQueue> queue_ = std::make_shared<SharedQueue>();
  std::shared_ptr<std::atomic<bool>> enabled_ = std::make_shared<std::atomic<bool>>(true);
  std::stop_source stop_;
  std::mutex flush_mutex_;
  bool shut_down_ = false;
  ThreadGroup flushes_{"Analytics flush", "marlune_lib::analytics"};
  std::unique_ptr<PeriodicWorker> periodic_;
};

// Sends everything queued in one request; blocks up to the 30 s time-out.
void do_flush(SharedQueue& queue, const std::string& api_key, const std::string& host);

// The process-wide reporter. `init` fills it once; the rest do nothing until then. Its send
// period is kFlushPeriod; tests that run the whole program shorten it with
// MARLUNE_TEST_ANALYTICS_FLUSH_MS (a positive number of milliseconds).
void init(std::string api_key, std::string host, std::string distinct_id, std::string_view platform,
          std::string_view app_version, std::string_view locale);
void track(std::string_view event, nlohmann::json properties);
void set_enabled(bool enabled);
void set_identity_context(const std::optional<std::string>& user_id);
void clear_identity_context();
void flush();
// Main thread, at quit: the process-wide reporter's shut_down(). Tracking afterwards sends nothing.
void shut_down();

}  // namespace marlune::analytics
