#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "auth/auth_manager.h"
#include "auth/pending_sign_in.h"
#include "auth/token_store.h"
#include "support/log_capture.h"
#include "support/temp_dirs.h"

namespace marlune::auth {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

constexpr std::int64_t kSignInNow = 1'700'000'000;

// A folder whose entries cannot be removed while it lives: read-only for a user; for root, which
// a mode does not stop, immutable. Not every file system or process can do the latter.
class UnremovableEntries {
 public:
  explicit UnremovableEntries(const fs::path& dir) : dir_(dir) {
    if (::geteuid() != 0) {
      done_ = ::chmod(dir.c_str(), 0500) == 0;
      return;
    }
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
    flags |= FS_IMMUTABLE_FL;
    done_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~UnremovableEntries() {
    if (fd_ >= 0) {
      int flags = 0;
      if (done_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        (void)::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
      }
      ::close(fd_);
    } else if (done_) {
      (void)::chmod(dir_.c_str(), 0700);
    }
  }
  UnremovableEntries(const UnremovableEntries&) = delete;
  UnremovableEntries& operator=(const UnremovableEntries&) = delete;
  bool done() const { return done_; }

 private:
  fs::path dir_;
  int fd_ = -1;
  bool done_ = false;
};

class PendingSignInTest : public ::testing::Test {
 protected:
  testing::TempDirs dirs_;
  testing::LogCapture logs_;
};

TEST_F(PendingSignInTest, LetsOneReturnInWithinHalfAnHour) {
  struct Case {
    std::string_view name;
    std::optional<std::int64_t> started;  // none: never started
    std::int64_t now;
    bool taken;
  };
  const Case cases[] = {
      {"never started", std::nullopt, kSignInNow, false},
      {"at once", kSignInNow, kSignInNow, true},
      {"a second before the end", kSignInNow, kSignInNow + 30 * 60 - 1, true},
      {"at thirty minutes", kSignInNow, kSignInNow + 30 * 60, false},
      {"a day later", kSignInNow, kSignInNow + 86'400, false},
      {"started after now", kSignInNow + 60, kSignInNow, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.started) {
      ASSERT_TRUE(pending_sign_in::begin(*c.started));
    }
    EXPECT_EQ(pending_sign_in::take(c.now), c.taken);
    // Used or not, it is gone: a second return finds nothing.
    EXPECT_FALSE(fs::exists(pending_sign_in::path()));
    EXPECT_FALSE(pending_sign_in::take(c.now));
  }
}

TEST_F(PendingSignInTest, KeptOwnerOnlyBesideTheTokensAndNeverLogged) {
  ASSERT_TRUE(pending_sign_in::begin(kSignInNow));
  EXPECT_EQ(pending_sign_in::path(), TokenStore::fallback_dir() / "pending_sign_in.json");
  struct stat st {};
  ASSERT_EQ(::lstat(pending_sign_in::path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat(TokenStore::fallback_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // A later start replaces the earlier one.
  ASSERT_TRUE(pending_sign_in::begin(kSignInNow + 3000));
  EXPECT_TRUE(pending_sign_in::take(kSignInNow + 3000 + 60));
  for (const auto& line : logs_.lines()) EXPECT_EQ(line.find(std::to_string(kSignInNow)), std::string::npos) << line;
}

TEST_F(PendingSignInTest, WhatIsNotARecordLetsNothingIn) {
  const fs::path p = pending_sign_in::path();
  struct Case {
    std::string_view name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a folder", [&] { fs::create_directories(p); }},
      {"not JSON", [&] { write_file(p, "started_at=1700000000"); }},
      {"a text time", [&] { write_file(p, R"({"started_at":"1700000000"})"); }},
      {"no time", [&] { write_file(p, "{}"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(p);
    fs::create_directories(p.parent_path());
    c.make();
    // A FIFO would block a plain read for ever; this returns at once.
    EXPECT_FALSE(pending_sign_in::take(kSignInNow));
  }
  // A folder in the way: a sign-in cannot start, and says so.
  fs::remove_all(p);
  fs::create_directories(p);
  auto started = pending_sign_in::begin(kSignInNow);
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("file write error"), std::string::npos) << started.error();
}

// A record that stays would let every later return in during the half hour.
TEST_F(PendingSignInTest, AReturnIsRefusedWhenItsRecordCannotBeRemoved) {
  ASSERT_TRUE(pending_sign_in::begin(kSignInNow));
  {
    UnremovableEntries stuck(pending_sign_in::path().parent_path());
    if (!stuck.done()) GTEST_SKIP() << "cannot make a folder whose entries stay";
    EXPECT_FALSE(pending_sign_in::take(kSignInNow + 60));
    EXPECT_FALSE(pending_sign_in::take(kSignInNow + 120));
    EXPECT_TRUE(fs::exists(pending_sign_in::path()));
    EXPECT_TRUE(logs_.contains(
        " WARN marlune_lib::auth] Refusing the sign-in return: the pending sign-in record could not be removed: "));
  }
  // Once it can go, the sign-in still pending lets its one return in.
  EXPECT_TRUE(pending_sign_in::take(kSignInNow + 180));
  EXPECT_FALSE(fs::exists(pending_sign_in::path()));
  EXPECT_FALSE(pending_sign_in::take(kSignInNow + 180));
}

TEST_F(PendingSignInTest, TheAccountManagerStartsTakesAndSignOutClears) {
  AuthConfig config;
  std::int64_t now = kSignInNow;
  config.now = [&] { return now; };
  AuthManager auth(config);

  ASSERT_TRUE(auth.begin_browser_sign_in());
  now += 29 * 60;
  EXPECT_TRUE(auth.take_browser_sign_in());
  EXPECT_FALSE(auth.take_browser_sign_in());

  ASSERT_TRUE(auth.begin_browser_sign_in());
  auth.logout();
  EXPECT_FALSE(fs::exists(pending_sign_in::path()));
  EXPECT_FALSE(auth.take_browser_sign_in());

  // Kept on disk: a program started after a quit still finds it.
  ASSERT_TRUE(auth.begin_browser_sign_in());
  AuthManager next_start(config);
  EXPECT_TRUE(next_start.take_browser_sign_in());
}

}  // namespace
}  // namespace marlune::auth
