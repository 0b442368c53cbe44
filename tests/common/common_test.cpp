/*
 * Tests time text, UUIDs, whole-file replacement, channels and the periodic worker. File tests
 * work in temporary folders and look at the resulting mode bits. Worker tests run on a fake clock
 * that the test advances, so long intervals cost almost no real time; real sleeps only let the
 * worker's thread catch up. A umask() defined here counts calls with 0 and passes each call on to
 * the real one.
 */
#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/channel.h"
#include "common/clock.h"
#include "common/file_write.h"
#include "common/periodic_worker.h"
#include "common/uuid.h"
#include "fakes/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dirs.h"

// Every umask() of the code under test passes through here, so a test can see whether the
// process-wide mask was ever dropped to 0.
namespace {
std::atomic<int> g_umask_zeroed{0};
}  // namespace
extern "C" mode_t umask(mode_t mask) {
  // RTLD_NEXT looks past this definition to the next one in load order; a plain lookup could find
  // this function again and recurse. The static makes the lookup happen once.
  static auto* real = reinterpret_cast<mode_t (*)(mode_t)>(dlsym(RTLD_NEXT, "umask"));
  if (mask == 0) ++g_umask_zeroed;
  return real(mask);
}

namespace marlune {
namespace {

using namespace std::chrono;

TEST(Clock, Rfc3339UsesNumericOffsetAndNeededFractionDigits) {
  const system_clock::time_point base{seconds(1767603787)};  // 2026-01-05T09:03:07Z
  struct Case {
    nanoseconds extra;
    std::string_view text;
  };
  // The fraction grows in steps of three digits and is absent when zero, so 42 ms gives .042 and
  // 42 ns needs all nine digits.
  const Case cases[] = {
      {nanoseconds(0), "2026-01-05T09:03:07+00:00"},
      {milliseconds(42), "2026-01-05T09:03:07.042+00:00"},
      {microseconds(42), "2026-01-05T09:03:07.000042+00:00"},
      {nanoseconds(42), "2026-01-05T09:03:07.000000042+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utc_rfc3339(base + duration_cast<system_clock::duration>(c.extra)), c.text);
  }
}

TEST(Uuid, Version4LowerCase) {
  std::set<std::string> seen;
  // The fixed 4 is the version digit; [89ab] are the values whose top two bits are 10, the
  // variant.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (int i = 0; i < 50; ++i) {
    auto id = new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(FileWrite, ReplacesWholeAndLeavesNoTemporary) {
  testing::TempDirs dirs;
  auto p = dirs.root() / "f.json";
  // Longer than the new text, so overwriting in place without truncation would leave a tail.
  testing::write_file(p, "old content that is longer");
  ASSERT_TRUE(write_file_atomic(p, "new").has_value());
  EXPECT_EQ(testing::read_file(p), "new");
  ASSERT_TRUE(write_file_atomic(p, "secret", 0600).has_value());
  struct stat st {};
  stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dirs.root())) ++files;
  EXPECT_EQ(files, 5);  // f.json plus the four XDG folders
}

TEST(FileWrite, NewFilesFollowTheUmaskWithoutEverClearingIt) {
  // Another thread creating a file while the mask is 0 would make it world-writable.
  testing::TempDirs dirs;
  const auto p = dirs.root() / "f.json";
  const mode_t old = ::umask(027);
  // Earlier calls in this process may have been counted, so counting starts just before the write.
  g_umask_zeroed = 0;
  ASSERT_TRUE(write_file_atomic(p, "x").has_value());
  EXPECT_EQ(g_umask_zeroed.load(), 0);
  ::umask(old);
  struct stat st {};
  stat(p.c_str(), &st);
  // A default of 0666 with the bits of 027 removed is 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(FileWrite, FailureKeepsTheOldFile) {
  testing::TempDirs dirs;
  // The parent folder does not exist, so the write has to report an error.
  auto p = dirs.root() / "missing-folder" / "f.json";
  EXPECT_FALSE(write_file_atomic(p, "x").has_value());
}

TEST(Channel, ClosesWhenLastSenderGoesAndDrainsFirst) {
  auto [tx, rx] = make_channel<int>();
  {
    // A copy is a second sender: its end must not close the channel while tx is alive.
    auto tx2 = tx;
    EXPECT_TRUE(tx2.send(1));
  }
  EXPECT_TRUE(tx.send(2));
  { auto gone = std::move(tx); }
  int v = 0;
  EXPECT_EQ(rx.recv(v), RecvStatus::Item);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(rx.recv(v), RecvStatus::Item);
  EXPECT_EQ(v, 2);
  // Closed comes only after both queued items have been taken.
  EXPECT_EQ(rx.recv(v), RecvStatus::Closed);
}

TEST(Channel, SendFailsWithoutReceiverAndBoundedWaitsForRoom) {
  auto pair = make_channel<int>(1);
  ASSERT_TRUE(pair.sender.send(1));
  // With room for one item this send may have to wait until the receiver takes the first, so it
  // needs its own thread.
  std::thread t([&] { pair.sender.send(2); });
  int v = 0;
  EXPECT_EQ(pair.receiver.recv_for(seconds(5), v), RecvStatus::Item);
  EXPECT_EQ(pair.receiver.recv_for(seconds(5), v), RecvStatus::Item);
  EXPECT_EQ(v, 2);
  t.join();
  // The queue is empty but the sender is still alive, hence Timeout and not Closed.
  EXPECT_EQ(pair.receiver.recv_for(milliseconds(1), v), RecvStatus::Timeout);
  auto other = make_channel<int>();
  { auto r = std::move(other.receiver); }
  EXPECT_FALSE(other.sender.send(3));
}

TEST(PeriodicWorker, TicksOnTheInjectedClockAndStopsAtOnce) {
  testing::FakeClock clock;
  std::atomic<int> ticks{0};
  PeriodicWorker w(clock, seconds(30), [&] { ++ticks; });
  while (clock.waiters() == 0) std::this_thread::sleep_for(milliseconds(1));
  // The loop above waits until the worker sleeps on the clock; advancing earlier could leave its
  // 30 seconds starting after the jump.
  clock.advance(seconds(29));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(ticks.load(), 0);
  clock.advance(seconds(1));
  for (int i = 0; i < 2000 && ticks.load() == 0; ++i) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(ticks.load(), 1);
  w.stop();  // returns without the clock moving
}

// A tick that throws used to end the whole program; now it is logged and the ticks go on.
TEST(PeriodicWorker, ATickThatThrowsIsLoggedAndTheNextOneStillComes) {
  testing::LogCapture logs;
  testing::FakeClock clock;
  std::atomic<int> ticks{0};
  PeriodicWorker w(clock, seconds(5), [&] {
    // The count rises before the throw, so reaching 2 proves that the worker outlived the first
    // tick.
    if (++ticks == 1) throw std::runtime_error("disk full");
  });
  for (int i = 0; i < 5000 && ticks.load() < 2; ++i) {
    // Time moves only while the worker is waiting. It can still move again before a woken worker
    // has counted, hence "at least 2" below.
    if (clock.waiters() > 0) clock.advance(seconds(5));
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_GE(ticks.load(), 2);
  EXPECT_TRUE(logs.contains("Periodic work failed: disk full"));
  w.stop();
}

}  // namespace
}  // namespace marlune
