#pragma once

// The pieces a browser sign-in or a start-up restore meets: the fake account backend, the fake
// speech service, a fake shell and the real analytics reporter (its sends reach a fake service).

#include <gtest/gtest.h>

#include "analytics/analytics.h"
#include "auth/auth_manager.h"
#include "fakes/fake_auth_server.h"
#include "fakes/fake_batch_server.h"
#include "fakes/fake_shell.h"
#include "support/app_fixture.h"
#include "fakes/fake_speech_server.h"
#include "lib/app_state.h"
#include "lib/sign_in/session_restore.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dirs.h"

namespace marlune::testing {

inline constexpr std::int64_t kSignInNow = 1'700'000'000;

// The analytics events queued since the last call, in order (the reporter is the process's).
inline std::vector<nlohmann::json> analytics_events() {
  static FakeBatchServer service;
  static bool started = [] {
    analytics::init("phc_test", service.host(), "device-1", "linux", "0.1.0", "en");
    return true;
  }();
  (void)started;
  static std::size_t seen_bodies = 0;
  static int marks = 0;
  const std::string mark = "test-mark-" + std::to_string(++marks);
  analytics::track(mark, nlohmann::json::object());
  analytics::flush();
  std::vector<nlohmann::json> events;
  const bool arrived = eventually([&] {
    auto bodies = service.bodies();
    for (std::size_t i = seen_bodies; i < bodies.size(); ++i)
      if (bodies[i].find(mark) != std::string::npos) return true;
    return false;
  });
  EXPECT_TRUE(arrived);
  auto bodies = service.bodies();
  for (; seen_bodies < bodies.size(); ++seen_bodies) {
    const auto batch = nlohmann::json::parse(bodies[seen_bodies]);
    for (const auto& e : batch["batch"])
      if (e["event"].get<std::string>().rfind("test-mark-", 0) != 0) events.push_back(e);
  }
  return events;
}

class SignInFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)analytics_events();  // starts the reporter and forgets what earlier tests queued
    start_app();
  }
  void TearDown() override { EXPECT_TRUE(wait_follow_ups_ended(std::chrono::seconds(20))); }

  auth::AuthConfig auth_config() {
    auth::AuthConfig c;
    c.supabase_url = auth_server_.base_url();
    c.anon_key = "anon-key";
    c.now = [] { return kSignInNow; };
    return c;
  }
  // A fresh program state over whatever is stored now.
  void start_app(std::string server_url = "") {
    settings::Settings s;
    s.device_id = "device-1";
    s.marlune_server_url = server_url.empty() ? speech_.base_url() : server_url;
    if (server_url == "none") s.marlune_server_url.clear();
    s.api_timeout_secs = 5;
    state_ = fresh_app_state(s, auth::AuthManager::create(auth_config()));
  }
  std::vector<RecordedRequest> bootstraps() const {
    std::vector<RecordedRequest> out;
    for (const auto& r : speech_.requests())
      if (r.target.find("/v1/bootstrap") != std::string::npos) out.push_back(r);
    return out;
  }
  std::filesystem::path auth_dir() const { return dirs_.app_config() / "auth"; }

  TempDirs dirs_;
  FakeAuthServer auth_server_;
  FakeSpeechServer speech_;
  LogCapture logs_;
  std::shared_ptr<FakeShell> shell_ = std::make_shared<FakeShell>();
  std::shared_ptr<AppState> state_;
};

}  // namespace marlune::testing
