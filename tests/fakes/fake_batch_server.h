#pragma once

// The analytics service's batch endpoint on 127.0.0.1: records each request and answers with a
// fixed status, or takes each request and never answers.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace marlune::testing {

using namespace std::chrono_literals;

// A batch endpoint on 127.0.0.1 that records each body and answers with `status`.
class FakeBatchServer {
 public:
  explicit FakeBatchServer(int status = 200) : status_(status) {
    server_.Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        paths_.push_back(req.path);
        bodies_.push_back(req.body);
        content_types_.push_back(req.get_header_value("Content-Type"));
      }
      cv_.notify_all();
      res.status = status_;
      res.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the loop runs would leave listen_after_bind() waiting forever.
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~FakeBatchServer() {
    server_.stop();
    thread_.join();
  }
  std::string host() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Waits at most `timeout` for `n` requests.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return bodies_.size() >= n; });
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  std::vector<std::string> content_types() {
    std::lock_guard lock(mutex_);
    return content_types_;
  }

 private:
  int status_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> bodies_, paths_, content_types_;
};

// A batch endpoint on 127.0.0.1 that takes each request and never answers it: a send to it is
// under way until its client gives up.
class SilentBatchServer {
 public:
  SilentBatchServer() {
    server_.Post(R"(.*)", [this](const httplib::Request&, httplib::Response&) {
      std::unique_lock lock(mutex_);
      ++requests_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return closing_; });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~SilentBatchServer() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string host() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Waits at most `timeout` until `n` requests are held.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return requests_ >= n; });
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t requests_ = 0;
  bool closing_ = false;
};

}  // namespace marlune::testing
