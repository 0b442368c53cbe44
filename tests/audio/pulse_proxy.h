#pragma once

// A slow sound server: a proxy on a socket of its own in front of a PulseServer. Once slowed
// down, every connection made from then on gets each of the server's replies late, so that
// opening a device (a dozen round trips) takes seconds while no single step waits long.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace marlune::testing {

class PulseProxy {
 public:
  // Listens on `socket` and passes every connection on to the server at `server_socket`.
  // Null, with the reason in `why`, when it cannot listen.
  static std::unique_ptr<PulseProxy> start(const std::filesystem::path& server_socket,
                                           const std::filesystem::path& socket, std::string& why) {
    std::unique_ptr<PulseProxy> p(new PulseProxy());
    p->server_ = server_socket;
    p->path_ = socket;
    p->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    if (p->listen_fd_ < 0 || ::bind(p->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(p->listen_fd_, 16) != 0 || ::pipe2(p->wake_, O_CLOEXEC) != 0) {
      why = std::string("the sound server's proxy cannot listen: ") + std::strerror(errno);
      return nullptr;
    }
    p->acceptor_ = std::thread([raw = p.get()] { raw->accept_loop(); });
    return p;
  }

  ~PulseProxy() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (auto& c : links_) {
        ::shutdown(c.client, SHUT_RDWR);
        ::shutdown(c.server, SHUT_RDWR);
      }
    }
    cv_.notify_all();
    if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& c : links_) {
      for (auto* t : {&c.up, &c.down})
        if (t->joinable()) t->join();
      ::close(c.client);
      ::close(c.server);
    }
    for (int fd : {listen_fd_, wake_[0], wake_[1]})
      if (fd >= 0) ::close(fd);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  PulseProxy(const PulseProxy&) = delete;
  PulseProxy& operator=(const PulseProxy&) = delete;

  std::string address() const { return "unix:" + path_.string(); }
  // Connections made from now on get every reply `delay` late.
  void slow_down(std::chrono::milliseconds delay) { delay_.store(delay); }

 private:
  struct Link {
    int client = -1;
    int server = -1;
    std::chrono::milliseconds delay{0};
    std::thread up, down;
  };

  PulseProxy() = default;

  void accept_loop() {
    while (true) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, server_.c_str(), sizeof(addr.sun_path) - 1);
      if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(client);
        if (server >= 0) ::close(server);
        continue;
      }
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(client);
        ::close(server);
        return;
      }
      auto& link = links_.emplace_back();
      link.client = client;
      link.server = server;
      link.delay = delay_.load();
      link.up = std::thread([this, &link] { pump(link.client, link.server, std::chrono::milliseconds(0)); });
      link.down = std::thread([this, &link] { pump(link.server, link.client, link.delay); });
    }
  }

  // Copies `from` to `to`, each piece `delay` after it came, until either side ends.
  void pump(int from, int to, std::chrono::milliseconds delay) {
    std::vector<char> buffer(64 * 1024);
    while (true) {
      const ssize_t n = ::read(from, buffer.data(), buffer.size());
      if (n <= 0) break;
      if (delay.count() > 0) {
        std::unique_lock lock(mutex_);
        if (cv_.wait_for(lock, delay, [&] { return stopping_; })) break;
      }
      for (ssize_t at = 0; at < n;) {
        const ssize_t w = ::send(to, buffer.data() + at, static_cast<std::size_t>(n - at), MSG_NOSIGNAL);
        if (w <= 0) return;
        at += w;
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  std::filesystem::path server_;
  std::filesystem::path path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<std::chrono::milliseconds> delay_{std::chrono::milliseconds(0)};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::list<Link> links_;
  std::thread acceptor_;
};

}  // namespace marlune::testing
