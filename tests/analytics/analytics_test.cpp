/*
 * Drives the analytics reporter against local HTTP servers and checks what arrives, what stays
 * queued and what is logged. Sends start in two ways: the tenth queued event starts one at once,
 * and a periodic send wakes after 30 seconds. A fake clock makes that second route move only when
 * a test advances it. Sends run on other threads, so tests wait for a request, a log line or a
 * parked clock before asserting. Most cases build their own Reporter; the last one uses the
 * process-wide functions.
 */
#include "analytics/analytics.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "common/live_threads.h"
#include "fakes/fake_batch_server.h"
#include "fakes/fake_clock.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace marlune::analytics {
namespace {

using namespace std::chrono_literals;
using testing::FakeBatchServer;

// The reporter goes on using `clock` after this returns, so tests declare the clock first and it
// is destroyed last.
Reporter make(const std::string& host, Clock& clock, const std::string& key = "phc_test") {
  return Reporter(key, host, "device-1", "linux", "0.1.0", "zh_CN.UTF-8", clock);
}

TEST(Analytics, TenthEventSendsOneBatchInOrder) {
  FakeBatchServer server;
  testing::FakeClock clock;
  // The extra slashes check that the host is trimmed: the path below must be exactly "/batch/".
  auto r = make(server.host() + "//", clock);
  r.set_identity_context(std::string("user-7"));
  // "platform" collides with the reporter's own "linux", and the keys of "z" are given out of
  // order; the assertions below check both.
  r.track("first", {{"platform", "own"}, {"z", {{"b", 1}, {"a", 2}}}});
  r.track("null props", nullptr);
  // Runs for 2 to 8, seven events; with the two above that makes nine, one short of a batch.
  for (int i = 2; i < 9; ++i) r.track("e" + std::to_string(i), nlohmann::json::object());
  EXPECT_EQ(r.queued(), 9u);
  // Nine wait for the tick: the periodic send is parked on its clock and nothing went out. A
  // send of fewer than ten started meanwhile would also show as a first batch short of ten.
  ASSERT_TRUE(testing::eventually([&] { return clock.waiters() > 0; })) << "the periodic send never waited";
  EXPECT_TRUE(server.bodies().empty());
  EXPECT_EQ(r.queued(), 9u);
  // The clock has not been advanced, so the request that follows can come only from reaching ten.
  r.track("tenth", nlohmann::json::object());
  ASSERT_TRUE(server.wait_for(1));
  EXPECT_EQ(server.paths(), std::vector<std::string>{"/batch/"});
  EXPECT_EQ(server.content_types().front(), "application/json");
  auto body = server.bodies().front();
  // rfind with position 0 tests for a prefix. Comparing raw text pins the field order, which a
  // parsed object would not show.
  EXPECT_EQ(body.rfind(R"({"api_key":"phc_test","batch":[{"api_key":"phc_test","event":"first","distinct_id":"device-1","timestamp":")", 0), 0u)
      << body;
  auto j = nlohmann::json::parse(body);
  ASSERT_EQ(j["batch"].size(), 10u);
  // The event's own "platform" wins over the reporter's value, while version, locale and identity
  // are added beside it.
  EXPECT_EQ(j["batch"][0]["properties"],
            (nlohmann::json{{"platform", "own"}, {"app_version", "0.1.0"}, {"locale", "zh_CN.UTF-8"},
                            {"is_logged_in", true}, {"supabase_user_id", "user-7"},
                            {"z", {{"a", 2}, {"b", 1}}}}));
  // Objects inside the properties keep sorted keys.
  EXPECT_NE(body.find(R"("properties":{"app_version":"0.1.0","is_logged_in":true,"locale":"zh_CN.UTF-8","platform":"own","supabase_user_id":"user-7","z":{"a":2,"b":1}})"), std::string::npos);
  // Null properties stay null: the common fields are not merged into them.
  EXPECT_TRUE(j["batch"][1]["properties"].is_null());
  EXPECT_EQ(j["batch"][9]["event"], "tenth");
  std::string ts = j["batch"][0]["timestamp"];
  // The last six characters are the UTC offset, written in numbers and not as "Z".
  EXPECT_EQ(ts.substr(ts.size() - 6), "+00:00");
  EXPECT_EQ(r.queued(), 0u);
}

TEST(Analytics, PeriodicTickSendsWhatWaitsAndSwitchOffDrops) {
  FakeBatchServer server;
  testing::FakeClock clock;
  auto r = make(server.host(), clock);
  for (int i = 0; i < 5; ++i) r.track("e", nlohmann::json::object());
  // Switching off empties the queue as well as refusing new events, so the five above must not
  // come back after switching on again.
  r.set_enabled(false);
  EXPECT_EQ(r.queued(), 0u);
  r.track("while off", nlohmann::json::object());
  EXPECT_EQ(r.queued(), 0u);
  r.set_enabled(true);
  r.clear_identity_context();
  r.track("after", nlohmann::json::object());
  // Advancing before the periodic send is parked could let it begin its 30 seconds afterwards, and
  // the tick would never come.
  ASSERT_TRUE(testing::eventually([&] { return clock.waiters() > 0; })) << "the periodic send never waited";
  clock.advance(30s);
  ASSERT_TRUE(server.wait_for(1));
  auto j = nlohmann::json::parse(server.bodies().front());
  // One event shows that the five queued earlier and the one tracked while off are all gone.
  ASSERT_EQ(j["batch"].size(), 1u);
  EXPECT_EQ(j["batch"][0]["event"], "after");
  EXPECT_EQ(j["batch"][0]["properties"]["is_logged_in"], false);
}

TEST(Analytics, ServerErrorIsLoggedAndTheBatchIsNotResent) {
  FakeBatchServer server(500);
  testing::FakeClock clock;
  testing::LogCapture logs;
  auto r = make(server.host(), clock);
  for (int i = 0; i < 10; ++i) r.track("e", nlohmann::json::object());
  ASSERT_TRUE(server.wait_for(1));
  // The server has the request before the reporter has handled the reply, so the log line may lag.
  // This polls for up to 500 times 2 ms, about a second.
  for (int i = 0; i < 500 && !logs.contains("PostHog batch failed"); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(logs.contains("WARN marlune_lib::analytics] [Analytics] PostHog batch failed: HTTP 500 Internal Server Error"));
  ASSERT_TRUE(testing::eventually([&] { return clock.waiters() > 0; })) << "the periodic send never waited";
  // One whole tick: it ran once the periodic send waits for the next one.
  const auto waits = clock.waits().size();
  clock.advance(30s);
  ASSERT_TRUE(testing::eventually([&] { return clock.waits().size() > waits; })) << "the tick never ended";
  // A failed batch put back in the queue would have gone out with that tick as a second body.
  EXPECT_EQ(server.bodies().size(), 1u);
  // The next send carries only what came after the failure.
  r.track("later", nlohmann::json::object());
  // No new wait for the clock is needed: the check above has already seen the periodic send park
  // again.
  clock.advance(30s);
  ASSERT_TRUE(server.wait_for(2));
  const auto later = nlohmann::json::parse(server.bodies()[1])["batch"];
  ASSERT_EQ(later.size(), 1u) << later.dump();
  EXPECT_EQ(later[0]["event"], "later");
}

// Looks at thread names across the whole process, so a reporter left alive elsewhere would count
// too.
bool reporter_threads_running() {
  const auto alive = live_threads();
  return std::any_of(alive.begin(), alive.end(), [](const std::string& n) { return n.starts_with("Analytics"); });
}

// A quit while the host holds both a one-shot and a periodic send: both are cancelled, their
// threads joined, and nothing is sent afterwards.
TEST(Analytics, ShutDownCancelsTheSendsAHostHolds) {
  testing::SilentBatchServer server;
  testing::FakeClock clock;
  testing::LogCapture logs;
  auto r = make(server.host(), clock);
  // Ten events start the one-shot send, which is still held when the periodic one begins below.
  for (int i = 0; i < 10; ++i) r.track("e", nlohmann::json::object());
  ASSERT_TRUE(server.wait_for(1));
  // A single event stays under the threshold, so only the tick can send it; that makes the second
  // request the periodic one.
  r.track("periodic", nlohmann::json::object());
  ASSERT_TRUE(testing::eventually([&] { return clock.waiters() > 0; })) << "the periodic send never waited";
  clock.advance(30s);
  ASSERT_TRUE(server.wait_for(2));
  EXPECT_TRUE(reporter_threads_running());

  r.shut_down();
  EXPECT_FALSE(reporter_threads_running());
  const auto lines = logs.lines();
  // Two lines, one for each held send: both must end by cancellation and not by a reply or a
  // timeout.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("[Analytics] PostHog batch request error: cancelled") != std::string::npos;
                          }),
            2);
  // Later events wait in the queue: no thread starts for them.
  for (int i = 0; i < 10; ++i) r.track("late", nlohmann::json::object());
  r.flush();
  EXPECT_FALSE(reporter_threads_running());
  EXPECT_EQ(r.queued(), 10u);
}

// A quit just as sends begin (connecting, or not yet started): it never waits for the host.
TEST(Analytics, ShutDownAsASendStarts) {
  testing::SilentBatchServer server;
  testing::FakeClock clock;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto r = make(server.host(), clock);
    // Queues 10, 20, 30, 40 and 50 events over the rounds. Nothing is awaited before shut_down, so
    // it may meet the sends at different stages.
    for (int i = 0; i < 10 * (round + 1); ++i) r.track("e", nlohmann::json::object());
    r.shut_down();
    EXPECT_FALSE(reporter_threads_running());
  }
}

TEST(Analytics, UnreachableHostAndEmptyKey) {
  testing::FakeClock clock;
  testing::LogCapture logs;
  // Calls do_flush directly on this thread, without a Reporter, so its effects can be checked as
  // soon as it returns.
  SharedQueue q;
  q.events.push_back({"k", "e", "d", "t", nullptr});
  // Nothing is expected to listen on port 1 of the loopback address, so the connection fails. The
  // event still leaves the queue: a failed request does not put it back.
  do_flush(q, "k", "http://127.0.0.1:1");
  EXPECT_TRUE(logs.contains("WARN marlune_lib::analytics] [Analytics] PostHog batch request error: "));
  EXPECT_TRUE(q.events.empty());

  FakeBatchServer server;
  q.events.push_back({"", "e", "d", "t", nullptr});
  do_flush(q, "", server.host());
  EXPECT_TRUE(q.events.empty());
  // Here the queue is emptied without a request reaching the server.
  EXPECT_TRUE(server.bodies().empty());
}

TEST(Analytics, IdentityContextForms) {
  FakeBatchServer server;
  testing::FakeClock clock;
  auto r = make(server.host(), clock);
  r.set_identity_context(std::string(""));
  // Ten events send the batch through the threshold, so the clock need not be advanced.
  for (int i = 0; i < 10; ++i) r.track("e", nlohmann::json::object());
  ASSERT_TRUE(server.wait_for(1));
  auto props = nlohmann::json::parse(server.bodies().front())["batch"][0]["properties"];
  EXPECT_EQ(props["is_logged_in"], false);
  // The key must be absent altogether, not present with an empty or null value.
  EXPECT_FALSE(props.contains("supabase_user_id"));
}

// The process-wide reporter: calls before init() are dropped without effect, not queued and not
// kept for later (no other test here calls init()).
TEST(Analytics, CallsBeforeInitAreDroppedAndLeaveNoTrace) {
  FakeBatchServer server;
  // Had any of these early calls been kept, it would show below: this event as a second batch
  // entry, the user id in the properties, or the switch-off as no request at all.
  track("early", nlohmann::json::object());
  set_identity_context(std::string("early-user"));
  set_enabled(false);
  flush();
  init("phc_test", server.host(), "device-1", "linux", "0.1.0", "C");
  track("after init", nlohmann::json::object());
  // Sends the single event now; init() takes no clock, so the periodic send cannot be hurried from
  // here.
  flush();
  ASSERT_TRUE(server.wait_for(1));
  auto batch = nlohmann::json::parse(server.bodies().front())["batch"];
  ASSERT_EQ(batch.size(), 1u) << batch.dump();
  EXPECT_EQ(batch[0]["event"], "after init");
  EXPECT_FALSE(batch[0]["properties"].contains("supabase_user_id"));
  // The process-wide reporter outlives this test while the server is local, so its threads are
  // ended before the server goes away.
  shut_down();
  EXPECT_FALSE(reporter_threads_running());
}

}  // namespace
}  // namespace marlune::analytics
