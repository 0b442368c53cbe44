/*
 * Decides by a non-blocking file lock whether this process becomes the primary or passes its
 * arguments on. The loser connects to the socket beside the lock, writes its arguments as one JSON
 * array, closes its writing side and waits for "ok". The winner binds that socket at once, but
 * serves it only after listen() attaches a GLib source; until then connections wait in the
 * kernel's backlog. From there on_accept makes a Connection per client, on_data gathers bytes
 * until end of stream, answers, drops the Connection and calls the handler. The callbacks hold raw
 * pointers into Impl, so Impl must stay at one address and take its sources down before it goes.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/paths.h"
#include "shell/bridge.h"
#include "shell/glib_source.h"

namespace marlune::shell {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 1,048,576 bytes. on_data compares after appending, so a buffer can pass this by at most one
// 4096-byte read before the connection is dropped.
constexpr size_t kMaxMessage = 1 << 20;

spdlog::logger& instance_log() { return log::get("marlune_lib::shell"); }

// Owns one descriptor and closes it on destruction; -1 means none. It can be moved but not copied,
// so no two objects close the same number.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  // Swapping hands the old descriptor to the source object, whose destructor closes it later.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Must run before another library call can overwrite errno.
std::string errno_text() { return std::strerror(errno); }

// The test is >= because sun_path also has to hold the terminating null: with its 108 bytes on
// Linux, the longest accepted path has 107.
Result<sockaddr_un, std::string> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) return unexpected("socket path too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// The remaining time is worked out anew on each pass, so signals cannot stretch the wait. Less
// than a whole millisecond left counts as expired. Hang-up and error also return true, leaving the
// following recv to report them.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

std::string args_for_log(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) out += (i ? ", " : "") + loggable_url(args[i]);
  return out + "]";
}

// Sends the arguments and waits for "ok"; the primary may still be between taking the lock and
// binding its socket, so connecting is retried until the deadline.
Result<void, std::string> forward(const fs::path& socket_path, const std::vector<std::string>& args,
                                  Clock::time_point deadline) {
  auto addr = socket_address(socket_path);
  if (!addr) return unexpected(addr.error());
  // Arguments are raw bytes and may not be UTF-8; the default handler would throw on them, while
  // this one puts in the replacement character.
  const std::string message = nlohmann::json(args).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string last_error = "no answer";
  while (Clock::now() < deadline) {
    // A new socket for each attempt, since one whose connect failed is not reliably reusable;
    // leaving the pass closes it.
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0) return unexpected("socket: " + errno_text());
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
      // Kept so that running out of time reports the latest connect failure instead of the general
      // "no answer".
      last_error = "connect: " + errno_text();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    size_t sent = 0;
    while (sent < message.size()) {
      // A send may take only part of the message, so the next one starts at `sent`. MSG_NOSIGNAL
      // turns a closed peer into an error instead of a SIGPIPE that would end the process.
      const ssize_t n = ::send(s.fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return unexpected("send: " + errno_text());
      sent += static_cast<size_t>(n);
    }
    ::shutdown(s.fd, SHUT_WR);
    // With the writing side closed, the primary's recv returns 0 and it treats the message as
    // complete; this side can still read the answer.
    char answer[8] = {};
    size_t got = 0;
    while (got < 2 && wait_fd(s.fd, POLLIN, deadline)) {
      const ssize_t n = ::recv(s.fd, answer + got, sizeof answer - 1 - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // Once connected there is no second attempt: the primary may already have acted on the
    // message, and sending again could deliver the launch twice.
    if (std::string_view(answer, got).substr(0, 2) == "ok") return {};
    return unexpected(std::string("the running instance did not confirm"));
  }
  return unexpected(last_error);
}

}  // namespace

Result<fs::path, std::string> instance_dir() {
  fs::path dir;
  if (auto runtime = paths::runtime_dir()) dir = *runtime / "marlune";
  else dir = fs::path("/tmp") / ("marlune-" + std::to_string(::getuid()));
  // EEXIST is the normal case after the first launch, so what is already there gets checked below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return unexpected("cannot create " + dir.string() + ": " + errno_text());
  struct stat st{};
  // lstat does not follow a symbolic link, so a link at this path fails the S_ISDIR test even when
  // it points to a folder.
  if (::lstat(dir.c_str(), &st) != 0) return unexpected("cannot read " + dir.string() + ": " + errno_text());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return unexpected(dir.string() + " is not a folder of this user");
  // 077 covers the group and other bits: mode 0755 leaves 055 and is tightened to 0700, while 0700
  // leaves 0 and skips chmod.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return unexpected(dir.string() + " is open to other users");
  return dir;
}

struct SingleInstance::Impl {
  // A later launch's connection while its message arrives; owned by the Impl, so none outlives it.
  struct Connection {
    Impl* owner;
    Fd fd;
    std::string data;
    // Declared after fd and so destroyed before it: the source is gone before the descriptor it
    // watches closes.
    OwnedSource source;
  };

  // First member, so released last, after the destructor body has removed the socket file.
  Fd lock;
  Fd listener;
  fs::path socket_path;
  std::function<void(std::vector<std::string>)> on_launch;
  // Keyed by address because a callback has only the raw pointer; the unique_ptr keeps that
  // address fixed.
  std::map<Connection*, std::unique_ptr<Connection>> connections;
  OwnedSource accepting;

  ~Impl() {
    accepting.reset();
    connections.clear();  // removes their sources, closes their sockets
    // The lock is still held here, so no new primary can have bound its own socket at this path. A
    // Forwarded object has no listener and leaves the primary's file alone.
    if (listener.fd >= 0) ::unlink(socket_path.c_str());
  }

  // Takes one client per call; if more are waiting, the listener stays readable and GLib calls
  // again. Failures return G_SOURCE_CONTINUE, since removing the source would end all later
  // hand-overs.
  static gboolean on_accept(gint fd, GIOCondition, gpointer self) noexcept {
    auto* impl = static_cast<Impl*>(self);
    Fd client(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (client.fd < 0) return G_SOURCE_CONTINUE;
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(client.fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
      instance_log().warn("[single-instance] refused a connection from another user");
      return G_SOURCE_CONTINUE;
    }
    // The Connection goes on the heap before its source is made, because the source keeps its
    // address; moving the unique_ptr into the map does not change that.
    auto c = std::make_unique<Connection>(Connection{impl, std::move(client), {}, {}});
    c->source = OwnedSource::unix_fd(c->fd.fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &Impl::on_data,
                                     c.get());
    Connection* key = c.get();
    impl->connections.emplace(key, std::move(c));
    return G_SOURCE_CONTINUE;
  }

  // Ends a connection from inside its own callback: nothing of it may be touched after this.
  static gboolean finish(Connection* c) {
    c->owner->connections.erase(c);
    return G_SOURCE_REMOVE;
  }

  // Reads until the socket would block, so a message may span several calls, with c->data holding
  // what has come so far. A read error also leads to parsing, but a cut-off JSON array does not
  // parse and no partial arguments get through.
  static gboolean on_data(gint fd, GIOCondition, gpointer p) noexcept {
    auto* c = static_cast<Connection*>(p);
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        c->data.append(buf, static_cast<size_t>(n));
        if (c->data.size() > kMaxMessage) {
          instance_log().warn("[single-instance] dropped an oversized message");
          return finish(c);
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
      break;  // end of message (or error)
    }
    std::vector<std::string> args;
    try {
      auto j = nlohmann::json::parse(c->data);
      // A non-string element throws and drops the whole message; the sender then sees the socket
      // close without "ok" and reports failure.
      for (const auto& a : j) args.push_back(a.get<std::string>());
    } catch (const std::exception&) {
      instance_log().warn("[single-instance] ignored a malformed message");
      return finish(c);
    }
    (void)!::send(fd, "ok", 2, MSG_NOSIGNAL);
    // The receipt goes out before the handler runs, so the other launch neither waits for the
    // handler nor learns whether it failed.
    instance_log().info("[single-instance] second launch, args={}", args_for_log(args));
    // Copied first because finish() frees c.
    Impl* owner = c->owner;
    finish(c);
    if (owner->on_launch) {
      try {
        owner->on_launch(std::move(args));
      } catch (const std::exception& e) {
        instance_log().error("[single-instance] second-launch handler failed: {}", e.what());
      }
    }
    return G_SOURCE_REMOVE;
  }
};

SingleInstance::SingleInstance(Role role, fs::path dir)
    : role_(role), dir_(std::move(dir)), impl_(std::make_unique<Impl>()) {}

// Defined here, where Impl is a complete type, as unique_ptr needs for deleting it.
SingleInstance::~SingleInstance() = default;

Result<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(const fs::path& dir,
                                                                             const std::vector<std::string>& args,
                                                                             std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const fs::path lock_path = dir / "instance.lock";
  const fs::path socket_path = dir / "instance.sock";
  // The lock file is never deleted: with a new file at the same path, two processes could each
  // lock a different one.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.fd < 0) return unexpected("cannot open " + lock_path.string() + ": " + errno_text());
  // The kernel drops the lock when its holder's descriptor closes, even after a crash, so a
  // leftover file blocks nobody.
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return unexpected("cannot lock " + lock_path.string() + ": " + errno_text());
    auto sent = forward(socket_path, args, deadline);
    if (!sent) return unexpected("cannot reach the running instance: " + sent.error());
    instance_log().info("[single-instance] handed args={} to the running instance", args_for_log(args));
    return std::unique_ptr<SingleInstance>(new SingleInstance(Role::Forwarded, dir));
  }

  auto addr = socket_address(socket_path);
  if (!addr) return unexpected(addr.error());
  // Non-blocking, so an accept whose client has already gone cannot stall the main loop.
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.fd < 0) return unexpected("socket: " + errno_text());
  ::unlink(socket_path.c_str());  // left by a primary that died; we hold the lock now
  if (::bind(listener.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(listener.fd, 16) != 0)
    return unexpected("cannot listen on " + socket_path.string() + ": " + errno_text());

  auto self = std::unique_ptr<SingleInstance>(new SingleInstance(Role::Primary, dir));
  // Until here the local Fd objects own both descriptors, so every earlier error return releases
  // the lock.
  self->impl_->lock = std::move(lock);
  self->impl_->listener = std::move(listener);
  self->impl_->socket_path = socket_path;
  return self;
}

void SingleInstance::listen(std::function<void(std::vector<std::string>)> on_launch) {
  if (role_ != Role::Primary) return;
  impl_->on_launch = std::move(on_launch);
  // A second call swaps the handler and keeps the existing source.
  if (!impl_->accepting)
    impl_->accepting = OwnedSource::unix_fd(impl_->listener.fd, G_IO_IN, &Impl::on_accept, impl_.get());
}

Result<std::unique_ptr<SingleInstance>, std::string> claim_single_instance(const std::vector<std::string>& argv) {
  auto dir = instance_dir();
  if (!dir) return unexpected(dir.error());
  return SingleInstance::acquire(*dir, argv);
}

}  // namespace marlune::shell
