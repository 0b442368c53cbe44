/*
 * Runs an HTTP server on its own thread and passes each POST or GET on one path through a
 * recorder, then to the push or pull handler in force at that moment. Tests can swap either
 * handler while the server runs. The default pair works on one shared record store. A single mutex
 * guards the request log, both handlers and the store.
 */
#pragma once

// The account backend's hotwords function on 127.0.0.1 (port 0): POST pushes, GET pulls. Each
// test scripts the replies or lets the server keep the records itself; every request is recorded.

#include <httplib.h>

#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/hotword_store.h"

namespace marlune::testing {

class FakeHotwordsServer {
 public:
  struct Seen {
    std::string method;
    std::string target;  // path and raw query
    std::string body;
    // Empty when the request did not carry the header.
    std::string authorization, content_type, accept;
  };
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeHotwordsServer() {
    auto route = [this](bool push) {
      return [this, push](const httplib::Request& req, httplib::Response& res) {
        // Copied under the lock but called after it is released: the default handlers lock the
        // same non-recursive mutex, so calling them with it held would deadlock.
        Handler handler;
        {
          std::lock_guard lock(mutex_);
          // Recorded before the handler runs, so a client that has its reply can already be found
          // in requests().
          seen_.push_back({req.method, req.target, req.body, req.get_header_value("Authorization"),
                           req.get_header_value("Content-Type"), req.get_header_value("Accept")});
          handler = push ? push_ : pull_;
        }
        handler(req, res);
      };
    };
    server_.Post(kPath, route(true));
    server_.Get(kPath, route(false));
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the loop runs would leave listen_after_bind() waiting forever.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    keep_records();
  }
  ~FakeHotwordsServer() {
    // Ends listen_after_bind(), without which the join would never return.
    server_.stop();
    thread_.join();
  }
  // The routes and default handlers capture this, so the object must stay at one address.
  FakeHotwordsServer(const FakeHotwordsServer&) = delete;
  FakeHotwordsServer& operator=(const FakeHotwordsServer&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void on_push(Handler h) {
    std::lock_guard lock(mutex_);
    push_ = std::move(h);
  }
  void on_pull(Handler h) {
    std::lock_guard lock(mutex_);
    pull_ = std::move(h);
  }
  static Handler answer(int status, std::string body) {
    return [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    };
  }
  // The default: the records kept as the backend keeps them (HotwordStore).
  void keep_records() {
    on_push([this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      // A push the store rejects is answered with 400, for example.
      res.status = store_.push(req.body) ? 200 : 400;
      res.set_content("{}", "application/json");
    });
    on_pull([this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      // Without the parameter the store gets nullopt; "?since=" passes an empty string instead.
      const auto since = req.has_param("since") ? std::optional(req.get_param_value("since")) : std::nullopt;
      res.set_content(store_.pull(since).dump(), "application/json");
    });
  }

  std::vector<Seen> requests() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& s : requests()) out.push_back(s.method);
    return out;
  }

 private:
  static constexpr const char* kPath = "/functions/v1/hotwords";
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  Handler push_, pull_;
  // Outlives handler swaps: calling keep_records() again resumes with the records already held.
  HotwordStore store_;
};

}  // namespace marlune::testing
