// Who owns the threads: every one is counted while it runs, and its owner joins it.

#include <algorithm>
#include <future>

#include <gtest/gtest.h>

#include "common/delayed_calls.h"
#include "common/live_threads.h"
#include "common/thread_group.h"
#include "fakes/fake_clock.h"

namespace marlune {
namespace {

bool running(std::string_view name) {
  const auto alive = live_threads();
  return std::find(alive.begin(), alive.end(), name) != alive.end();
}

TEST(LiveThreads, CountedFromTheStartUntilWhatTheyHeldIsGone) {
  std::promise<void> go;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  auto t = start_thread("Counted thread", [held = std::move(held), ready = go.get_future().share()] { ready.wait(); });
  EXPECT_TRUE(running("Counted thread"));
  go.set_value();
  t.join();
  EXPECT_FALSE(running("Counted thread"));
  EXPECT_TRUE(watch.expired());
}

TEST(ThreadGroup, WaitEndedJoinsWhatHasEnded) {
  ThreadGroup group("Short worker");
  std::promise<void> go;
  auto ready = go.get_future().share();
  for (int i = 0; i < 3; ++i) group.spawn([ready] { ready.wait(); });
  EXPECT_TRUE(running("Short worker"));
  go.set_value();
  ASSERT_TRUE(group.wait_ended(std::chrono::seconds(20)));
  EXPECT_FALSE(running("Short worker"));
}

// Its own thread cannot join itself, and a detached one would go on inside the freed group.
TEST(ThreadGroupDeathTest, DestroyedOnItsOwnThreadAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto* group = new ThreadGroup("Doomed worker");
        group->spawn([group] { delete group; });
        std::promise<void> never;
        never.get_future().wait();
      },
      "Doomed worker: a thread group was destroyed on one of its own threads");
}

// A call that cancels all (its own included) still runs to its end, and the end of the calls
// waits for it rather than leave it running unowned.
TEST(DelayedCalls, ACallThatCancelsAllIsStillJoined) {
  testing::FakeClock clock;
  std::promise<void> cancelled;
  std::promise<void> go;
  std::atomic<bool> finished{false};
  {
    DelayedCalls calls("Self-cancelling call");
    calls.after(clock, clock.now(), [&, ready = go.get_future().share()] {
      calls.cancel_all();
      cancelled.set_value();
      ready.wait();
      finished.store(true);
    });
    cancelled.get_future().wait();
    EXPECT_TRUE(running("Self-cancelling call"));
    go.set_value();
  }
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(running("Self-cancelling call"));
}

}  // namespace
}  // namespace marlune
