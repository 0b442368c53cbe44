/*
 * Plays both sides of the single-instance hand-over inside one process: the first acquire() on a
 * folder becomes the primary, and a later one sends its arguments to it and waits for an answer.
 * The primary works from GLib's default context, so it receives nothing until the test iterates
 * that context. TempDirs has to exist before instance_dir() is called, because the folder is
 * looked up under its runtime directory.
 */
#include "shell/single_instance.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <future>
#include <thread>

#include "support/log_capture.h"
#include "support/temp_dirs.h"

namespace marlune::shell {
namespace {

using namespace std::chrono_literals;

// Iterates GLib's default context until `done` or 10 s pass.
bool pump_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(1ms);
  // Asked once more, so a condition that came true just as the time ran out still counts.
  return done();
}

TEST(SingleInstance, SecondLaunchHandsItsArgumentsToThePrimary) {
  testing::TempDirs dirs;
  testing::LogCapture logs;
  auto dir = instance_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(*dir, dirs.runtime() / "marlune");
  struct stat st{};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto primary = SingleInstance::acquire(*dir, {"marlune"});
  ASSERT_TRUE(primary.has_value()) << primary.error();
  std::unique_ptr<SingleInstance> owner = std::move(*primary);
  EXPECT_EQ(owner->role(), SingleInstance::Role::Primary);
  std::vector<std::vector<std::string>> received;
  owner->listen([&](std::vector<std::string> args) { received.push_back(std::move(args)); });

  const std::vector<std::string> args{"/usr/bin/marlune", "marlune://auth-success?access_token=SECRET#x", "中文 \"q\""};
  // This acquire() blocks until the primary answers, and the primary answers while the main thread
  // pumps the context. Called on the main thread, it would wait for itself.
  auto second = std::async(std::launch::async, [&]() -> Result<SingleInstance::Role, std::string> {
    auto r = SingleInstance::acquire(*dir, args);
    if (!r) return unexpected(r.error());
    return (*r)->role();
  });
  ASSERT_TRUE(pump_until([&] { return !received.empty(); }));
  auto forwarded = second.get();
  ASSERT_TRUE(forwarded.has_value()) << forwarded.error();
  EXPECT_EQ(*forwarded, SingleInstance::Role::Forwarded);
  EXPECT_EQ(received.front(), args);
  // The link is logged for diagnosis, but the token in its query must stay out of the log.
  EXPECT_TRUE(logs.contains("marlune://auth-success"));
  EXPECT_FALSE(logs.contains("SECRET"));

  // Once the primary is gone the next launch becomes the primary, despite the stale socket file.
  owner.reset();
  auto next = SingleInstance::acquire(*dir, {"marlune"});
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ((*next)->role(), SingleInstance::Role::Primary);
}

TEST(SingleInstance, ALaunchStillSendingEndsWithThePrimary) {
  testing::TempDirs dirs;
  auto dir = instance_dir();
  ASSERT_TRUE(dir.has_value());
  auto primary = SingleInstance::acquire(*dir, {"marlune"});
  ASSERT_TRUE(primary.has_value());
  std::unique_ptr<SingleInstance> owner = std::move(*primary);
  int launches = 0;
  owner->listen([&](std::vector<std::string>) { ++launches; });

  // A later launch that has sent half of its message.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (*dir / "instance.sock").string();
  // The extra byte copies the terminating zero.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  // Ten bytes: the bracket, two quotes and seven letters. Without the closing bracket the message
  // is incomplete, so the primary has to keep the connection and wait for more.
  ASSERT_EQ(::send(fd, "[\"marlune\"", 10, MSG_NOSIGNAL), 10);
  // The primary accepts it and reads what there is, then has nothing left to do.
  for (int idle = 0, i = 0; idle < 3 && i < 1000; ++i) idle = g_main_context_iteration(nullptr, FALSE) ? 0 : idle + 1;

  owner.reset();
  // Its end of the connection went with it: the launch reads the end of the stream.
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  char byte = 0;
  // Zero means the other end closed in order; a connection still open with nothing to read would
  // give -1 here.
  EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), 0);
  // The rest of the message reaches nobody.
  (void)!::send(fd, "]", 1, MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  // Gives a source left behind by the destroyed primary the chance to fire, which would raise the
  // count through the callback.
  for (int i = 0; i < 10; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(launches, 0);
  ::close(fd);
}

// If this came back as Forwarded, the launch would exit with success and its arguments would be
// lost. The short timeout keeps the test from waiting out the default one.
TEST(SingleInstance, AnUnansweringPrimaryIsAnErrorNotASuccess) {
  testing::TempDirs dirs;
  auto dir = instance_dir();
  ASSERT_TRUE(dir.has_value());
  auto primary = SingleInstance::acquire(*dir, {"marlune"});
  ASSERT_TRUE(primary.has_value());
  // The primary never runs its loop.
  auto second = SingleInstance::acquire(*dir, {"marlune", "x"}, 300ms);
  EXPECT_FALSE(second.has_value());
}

TEST(SingleInstance, RefusesAFolderOpenToOthers) {
  testing::TempDirs dirs;
  // The mode is set separately, because the umask would trim what create_directories asks for.
  std::filesystem::create_directories(dirs.runtime() / "marlune");
  ::chmod((dirs.runtime() / "marlune").c_str(), 0777);
  auto dir = instance_dir();
  ASSERT_TRUE(dir.has_value());
  struct stat st{};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "tightened to owner-only";
  std::filesystem::remove(dirs.runtime() / "marlune");
  // The link leads to a real directory, so a check that followed it would find nothing wrong; the
  // link itself must be refused.
  std::filesystem::create_symlink("/tmp", dirs.runtime() / "marlune");
  EXPECT_FALSE(instance_dir().has_value());
}

}  // namespace
}  // namespace marlune::shell
