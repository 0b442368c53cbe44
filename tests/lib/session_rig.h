#pragma once

// A dictation session over fakes: the scripted speech service on 127.0.0.1, a fake shell, a
// scripted microphone, a recorded paste and analytics, and delayed hides on a fake clock.

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context/context.h"
#include "fakes/fake_capture.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_shell.h"
#include "support/app_fixture.h"
#include "fakes/fake_speech_server.h"
#include "fakes/fake_window_tracker.h"
#include "lib/app_state.h"
#include "lib/commands/commands.h"
#include "lib/session/session.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dirs.h"

namespace marlune::testing {

using namespace std::chrono_literals;

inline constexpr auto kPatience = 20s;  // waits on real threads; never reached when things work

// The delayed hides wait on this clock; it outlives every one of them.
inline FakeClock& session_clock() {
  static auto* clock = new FakeClock();
  return *clock;
}

// Opened once by the test; a scripted peer waits on it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kPatience, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A speech service that answers "ready" and one partial per chunk, and after "stop" runs `end`.
inline WsHandler stt_script(std::function<void(WsPeer&)> end) {
  return [end](WsPeer& peer) {
    if (!peer.recv_until_type("start")) return;
    peer.send(R"({"type":"ready"})");
    int chunks = 0;
    while (auto message = peer.recv()) {
      auto j = nlohmann::json::parse(*message, nullptr, false);
      auto type = j.is_object() ? j.value("type", "") : "";
      if (type == "audio_chunk") {
        peer.send(nlohmann::json{{"type", "partial"}, {"text", "partial " + std::to_string(++chunks)}}.dump());
      } else if (type == "stop") {
        end(peer);
        return;
      }
    }
  };
}

inline void send_final(WsPeer& peer, const std::string& text) {
  peer.send(nlohmann::json{{"type", "final"}, {"text", text}}.dump());
  peer.send(R"({"type":"done"})");
}

// The first connection runs `first`, every later one `later`.
inline WsHandler first_then(WsHandler first, WsHandler later) {
  auto count = std::make_shared<std::atomic<int>>(0);
  return [=](WsPeer& peer) { (count->fetch_add(1) == 0 ? first : later)(peer); };
}

inline const std::string kContext =
    R"({"window_info":{"process_name":"Code","window_title":"main.rs - Visual Studio Code"},"category":"Code"})";

class SessionRig {
 public:
  SessionRig() {
    context::set_window_tracker(tracker);
    tracker->set_active({7, "Code", "main.rs - Visual Studio Code"});
    context::save_context_window();
    settings::Settings s;
    s.marlune_server_url = server.base_url();
    s.api_timeout_secs = 5;
    s.device_id = "dev";
    state = fresh_app_state(s);
    state->audio_manager.set(capture.manager());
    server.on_rewrite_events({"data: {\"type\":\"delta\",\"text\":\"我们明天\"}\n",
                              "data: {\"type\":\"delta\",\"text\":\"开会。\"}\n", "data: {\"type\":\"done\"}\n"});
    server.on_ws(stt_script([](WsPeer& p) { send_final(p, "你好世界"); }));
    SessionDeps deps;
    deps.state = state;
    deps.shell = shell;
    deps.clock = &session_clock();
    deps.track = [this](std::string_view event, nlohmann::json properties) {
      std::lock_guard lock(mutex_);
      if (!throwing_event_.empty() && event == throwing_event_) throw std::runtime_error("analytics queue broken");
      tracked_.push_back(std::string(event) + " " + properties.dump());
    };
    deps.inject = [this](std::string_view text, injection::Placement placement) -> Result<void, injection::InjectionError> {
      std::lock_guard lock(mutex_);
      pasted_.emplace_back(text);
      placements_.push_back(placement);
      pasted_with_click_through_.push_back(shell->window(shell::kIsland).ignore_cursor);
      if (paste_error_) return unexpected(*paste_error_);
      return {};
    };
    deps.open_microphone = [this](std::optional<std::string> name)
        -> Result<std::unique_ptr<audio::AudioManager>, audio::AudioError> {
      if (open_microphone_with) return open_microphone_with(name);
      if (open_error) return unexpected(*open_error);
      return capture.manager();
    };
    deps_ = deps;
    session = DictationSession::create(std::move(deps));
    session_clock().clear_waits();
  }

  ~SessionRig() {
    dispatcher_.reset();
    gate->open();
    session->do_cancel_recording();  // a bridge ends with its recording
    EXPECT_TRUE(session->wait_idle(kPatience));
    session_clock().advance(1h);
    EXPECT_TRUE(eventually([] { return session_clock().waiters() == 0; }));
    context::set_window_tracker(nullptr);
  }

  // What the rig's session was made of, for another session over the same fakes.
  SessionDeps deps() const { return deps_; }
  // A speech session is cached: the next recording streams.
  void cache_speech_session() {
    state->speech_session.set(api::marlune::MarLuneSession{"tok-cached", server.ws_url("/v1/stt?token=secret")});
  }
  // Recording `event` throws, as a broken analytics queue would.
  void throw_on_track(std::string event) {
    std::lock_guard lock(mutex_);
    throwing_event_ = std::move(event);
  }
  void fail_paste(injection::InjectionError e) {
    std::lock_guard lock(mutex_);
    paste_error_ = std::move(e);
  }

  // "event payload", the time of a history row masked.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (auto e : shell->emitted()) {
      if (e.event == "history-added") {
        // Parsed in order, so the masked text keeps the keys as they were sent.
        auto row = nlohmann::ordered_json::parse(e.payload, nullptr, false);
        if (row.is_object()) {
          row["created_at"] = "<time>";
          e.payload = row.dump();
        }
      }
      out.push_back(e.event + " " + e.payload);
    }
    return out;
  }
  std::vector<std::string> tracked() const {
    std::lock_guard lock(mutex_);
    return tracked_;
  }
  std::vector<std::string> pasted() const {
    std::lock_guard lock(mutex_);
    return pasted_;
  }
  std::vector<injection::Placement> placements() const {
    std::lock_guard lock(mutex_);
    return placements_;
  }
  std::vector<bool> pasted_with_click_through() const {
    std::lock_guard lock(mutex_);
    return pasted_with_click_through_;
  }
  void forget() {
    shell->clear_emitted();
    std::lock_guard lock(mutex_);
    tracked_.clear();
  }
  // Rows as "raw|polished|context", newest first; none when the table cannot be read.
  std::vector<std::string> history_rows() const {
    std::vector<std::string> out;
    if (auto rows = state->history->list(std::nullopt, -1, 0)) {
      for (const auto& r : *rows) out.push_back(r.raw_text + "|" + r.polished_text + "|" + r.context);
    }
    return out;
  }
  // The requests the service received at `path`.
  std::vector<RecordedRequest> requests_to(std::string_view path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server.requests())
      if (r.target.find(path) != std::string::npos) out.push_back(r);
    return out;
  }
  // A page command through the real dispatcher: its JSON reply, or "error:<message>".
  std::string call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    if (!dispatcher_) dispatcher_ = std::make_unique<CommandDispatcher>(CommandContext{state, shell, session}, command_table());
    auto r = call_command(*dispatcher_, name, args, "island");
    return r ? r->dump() : "error:" + r.error();
  }
  bool island_visible() const { return shell->window(shell::kIsland).visible; }
  // The fake clock's waits that began so far, in milliseconds.
  std::vector<long long> waits_ms() const {
    std::vector<long long> out;
    for (auto d : session_clock().waits())
      out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    return out;
  }

  TempDirs dirs;
  FakeSpeechServer server;
  std::shared_ptr<FakeWindowTracker> tracker = std::make_shared<FakeWindowTracker>();
  FakeCapture capture{FakeCapture::Script{{}, 0ms, {std::vector<std::uint8_t>(1280, 1), std::vector<std::uint8_t>(1280, 2)}}};
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<AppState> state;
  std::shared_ptr<DictationSession> session;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  LogCapture logs;
  std::optional<audio::AudioError> open_error;  // set before a start that must make a manager
  // Set before the session opens a manager: opens it in place of the scripted capture.
  std::function<Result<std::unique_ptr<audio::AudioManager>, audio::AudioError>(std::optional<std::string>)>
      open_microphone_with;

 private:
  std::unique_ptr<CommandDispatcher> dispatcher_;
  SessionDeps deps_;
  mutable std::mutex mutex_;
  std::vector<std::string> tracked_;
  std::vector<std::string> pasted_;
  std::vector<bool> pasted_with_click_through_;
  std::vector<injection::Placement> placements_;
  std::optional<injection::InjectionError> paste_error_;
  std::string throwing_event_;
};

}  // namespace marlune::testing
