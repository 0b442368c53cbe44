/*
 * Events gather in a mutex-guarded queue shared by a periodic worker and one-shot flush threads,
 * and either kind of thread empties it into a single HTTP POST-style batch through do_flush.
 * Tracking merges the caller's properties with the fixed base ones and the current identity, then
 * starts a flush once enough events wait. A failed send is logged and its events are gone, since
 * the queue was emptied beforehand. The free functions at the end forward to one process-wide
 * reporter, which init must have published first; until then they do nothing.
 */
#include "analytics/analytics.h"

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "common/http.h"
#include "common/log.h"
#include "common/stop_scope.h"

namespace marlune::analytics {
namespace {

constexpr std::chrono::seconds kRequestTimeout{30};
constexpr std::size_t kFlushAt = 10;

spdlog::logger& analytics_log() { return log::get("marlune_lib::analytics"); }

// Strips trailing slashes so that the join yields exactly one: "host//" becomes "host/batch/".
std::string batch_url(std::string host) {
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host + "/batch/";
}

}  // namespace

nlohmann::ordered_json to_json(const CapturePayload& p) {
  // An ordered_json keeps insertion order, so the order of these assignments is the order of the
  // keys sent.
  nlohmann::ordered_json j;
  j["api_key"] = p.api_key;
  j["event"] = p.event;
  j["distinct_id"] = p.distinct_id;
  j["timestamp"] = p.timestamp;
  // Objects inside "properties" keep their keys sorted.
  j["properties"] = nlohmann::ordered_json(p.properties);
  return j;
}

std::string batch_body(const std::string& api_key, const std::vector<CapturePayload>& events) {
  nlohmann::ordered_json body;
  body["api_key"] = api_key;
  // Set explicitly so that an empty list of events serializes as [] and not as null.
  body["batch"] = nlohmann::ordered_json::array();
  for (const auto& e : events) body["batch"].push_back(to_json(e));
  // With the replace handler, invalid UTF-8 in an event becomes a replacement character; the
  // default handler would throw and lose the whole batch.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void do_flush(SharedQueue& queue, const std::string& api_key, const std::string& host) {
  Queue events;
  {
    std::lock_guard lock(queue.mutex);
    if (queue.events.empty()) return;
    // Swapping takes the whole batch under the lock and leaves the request outside it, so track()
    // never waits for the network. Two concurrent flushes cannot send the same event: the later
    // one finds the queue empty or holding only newer events.
    events.swap(queue.events);
  }
  // Without a project key there is nowhere to send to.
  if (api_key.empty()) return;
  http::Request request;
  request.url = batch_url(host);
  request.body = batch_body(api_key, events);
  request.total_timeout = kRequestTimeout;
  auto response = http::send(request);
  if (!response) {
    analytics_log().warn("[Analytics] PostHog batch request error: {}", response.error().message);
    return;
  }
  const long status = response->status;
  if (status < 200 || status > 299) {
    analytics_log().warn("[Analytics] PostHog batch failed: HTTP {}", http::status_text(status));
  }
}

Reporter::Reporter(std::string api_key, std::string host, std::string distinct_id, std::string_view platform,
                   std::string_view app_version, std::string_view locale, Clock& clock,
                   Clock::duration flush_period)
    : api_key_(std::move(api_key)), host_(std::move(host)), distinct_id_(std::move(distinct_id)) {
  base_properties_ = {{"platform", platform}, {"app_version", app_version}, {"locale", locale}};
  // The tick's send runs under the reporter's stop token, so that a quit cancels it.
  periodic_ = std::make_unique<PeriodicWorker>(
      clock, flush_period,
      [queue = queue_, enabled = enabled_, key = api_key_, host = host_, stop = stop_.get_token()] {
        StopScope scope(stop);
        if (enabled->load() && !stop.stop_requested()) do_flush(*queue, key, host);
      },
      "Analytics period");
  analytics_log().info("[Analytics] Desktop reporter initialized (platform={})", platform);
  if (api_key_.empty()) analytics_log().info("[Analytics] No project key configured; events are not sent");
}

Reporter::~Reporter() { shut_down(); }

void Reporter::shut_down() {
  {
    std::lock_guard lock(flush_mutex_);
    // Set under flush_mutex_, which flush() holds while it checks the flag and spawns, so no new
    // send can start after this block. Only then are the running ones told to stop and waited for.
    shut_down_ = true;
  }
  stop_.request_stop();
  flushes_.request_stop();
  periodic_->stop();
  if (!flushes_.wait_ended(std::chrono::seconds(2))) analytics_log().warn("[Analytics] A send was still under way at quit");
}

void Reporter::track(std::string_view event, nlohmann::json properties) {
  if (!enabled_->load()) return;
  if (properties.is_object()) {
    for (const auto& [k, v] : base_properties_.items()) {
      // The first value set for a key wins: the caller's own, then the base properties, then the
      // identity. Properties that are not an object are queued unchanged.
      if (!properties.contains(k)) properties[k] = v;
    }
    std::lock_guard lock(identity_mutex_);
    if (identity_context_.is_object()) {
      for (const auto& [k, v] : identity_context_.items()) {
        if (!properties.contains(k)) properties[k] = v;
      }
    }
  }
  CapturePayload p{api_key_, std::string(event), distinct_id_, now_utc_rfc3339(), std::move(properties)};
  std::size_t size = 0;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->events.push_back(std::move(p));
    size = queue_->events.size();
  }
  // The size was read under the lock, but the flush starts after its release, because do_flush
  // takes the same mutex. Using >= still triggers a send when the count has passed ten, for
  // example after events piled up while another thread was adding.
  if (size >= kFlushAt) flush();
}

void Reporter::set_enabled(bool enabled) {
  enabled_->store(enabled);
  if (!enabled) {
    std::lock_guard lock(queue_->mutex);
    // Events left waiting here would otherwise go out once reporting is turned on again.
    queue_->events.clear();
  }
}

void Reporter::set_identity_context(const std::optional<std::string>& user_id) {
  std::lock_guard lock(identity_mutex_);
  // An empty id counts as logged out, like an absent one. Before the first call the context is an
  // empty object, so events carry no is_logged_in at all.
  if (user_id && !user_id->empty()) {
    identity_context_ = {{"is_logged_in", true}, {"supabase_user_id", *user_id}};
  } else {
    identity_context_ = {{"is_logged_in", false}};
  }
}

void Reporter::clear_identity_context() {
  std::lock_guard lock(identity_mutex_);
  identity_context_ = {{"is_logged_in", false}};
}

void Reporter::flush() {
  std::lock_guard lock(flush_mutex_);
  if (shut_down_) return;
  flushes_.spawn([queue = queue_, key = api_key_, host = host_] { do_flush(*queue, key, host); });
}

std::size_t Reporter::queued() const {
  std::lock_guard lock(queue_->mutex);
  // Counts only waiting events; a batch already swapped out by a send is not included.
  return queue_->events.size();
}

namespace {
std::once_flag g_once;

// kFlushPeriod, unless a test asks for a shorter one so that it need not wait half a minute.
Clock::duration process_flush_period() {
  const char* v = std::getenv("MARLUNE_TEST_ANALYTICS_FLUSH_MS");
  if (v == nullptr || *v == '\0') return kFlushPeriod;
  char* end = nullptr;
  errno = 0;
  const long long ms = std::strtoll(v, &end, 10);
  // Accepts only a whole number from 1 to 29999: "500" gives 500 ms, while "0", "5s", "30000" and
  // an overflowing value all fall back to 30 s.
  if (errno != 0 || *end != '\0' || ms <= 0 || ms >= std::chrono::milliseconds(kFlushPeriod).count()) return kFlushPeriod;
  return std::chrono::milliseconds(ms);
}

// Filled once and never destroyed, so that a late track() from a worker still finds it;
// shut_down() has ended its threads before run() returns.
Reporter* g_reporter = nullptr;
std::atomic<Reporter*> g_ready{nullptr};
}  // namespace

void init(std::string api_key, std::string host, std::string distinct_id, std::string_view platform,
          std::string_view app_version, std::string_view locale) {
  std::call_once(g_once, [&] {
    g_reporter = new Reporter(std::move(api_key), std::move(host), std::move(distinct_id), platform, app_version,
                              locale, steady_clock(), process_flush_period());
    // Published only after construction has finished, so a thread that loads a non-null pointer
    // sees a complete reporter without going through call_once.
    g_ready.store(g_reporter);
  });
}

void track(std::string_view event, nlohmann::json properties) {
  if (auto* r = g_ready.load()) r->track(event, std::move(properties));
}
void set_enabled(bool enabled) {
  if (auto* r = g_ready.load()) r->set_enabled(enabled);
}
void set_identity_context(const std::optional<std::string>& user_id) {
  if (auto* r = g_ready.load()) r->set_identity_context(user_id);
}
void clear_identity_context() {
  if (auto* r = g_ready.load()) r->clear_identity_context();
}
void flush() {
  if (auto* r = g_ready.load()) r->flush();
}
void shut_down() {
  if (auto* r = g_ready.load()) r->shut_down();
}

}  // namespace marlune::analytics
