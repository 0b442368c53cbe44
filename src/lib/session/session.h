#pragma once

// One dictation from the trigger to the paste: the start with its streaming bridge, the stop and
// its processing, the cancel, and command mode. Every stage is reported to the pages as an event.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "audio/capture.h"
#include "common/clock.h"
#include "common/guarded.h"
#include "common/result.h"
#include "common/thread_group.h"
#include "hotkey/dispatcher.h"
#include "injection/injection.h"
#include "lib/session/pipeline.h"
#include "shell/shell.h"

namespace marlune {

struct AppState;

namespace session {
struct StreamResult;
}

// What a dictation reaches besides the shared state; an empty member takes the real service.
// The session's workers reach these through the session and never own them, so that the state
// and the shell go with the last owner outside the session (the main thread at quit).
struct SessionDeps {
  std::shared_ptr<AppState> state;
  std::shared_ptr<shell::Shell> shell;
  // The stream wait and the island's delayed hides; steady_clock() when null. Must outlive
  // every wait on it.
  Clock* clock = nullptr;
  // analytics::track.
  std::function<void(std::string_view event, nlohmann::json properties)> track;
  // injection::inject_text; never called on the main thread.
  std::function<Result<void, injection::InjectionError>(std::string_view text, injection::Placement)> inject;
  // audio::AudioManager::create with the configured microphone.
  std::function<Result<std::unique_ptr<audio::AudioManager>, audio::AudioError>(std::optional<std::string>)>
      open_microphone;
};

class DictationSession {
 public:
  static std::shared_ptr<DictationSession> create(SessionDeps deps);
  // Any thread but a worker's. Ends the network waits of its workers and bridges and joins them.
  ~DictationSession();
  DictationSession(const DictationSession&) = delete;
  DictationSession& operator=(const DictationSession&) = delete;

  // Hotkey thread or command thread, never the main one. Fails with exactly "Already recording"
  // while a recording runs. Blocks for a microphone re-open or creation (5 s) and its start
  // (2 s) at most; a returned microphone that is being opened in the background is waited for
  // without the transition lock, and recorded from as soon as it is open. A quit (cancel_work)
  // ends these waits at once.
  Result<void, std::string> do_start_recording(bool show_ui);
  // Any thread; returns at once. Runs do_stop_and_process on a worker of its own and logs it.
  void start_stop_worker(hotkey::StopKind kind);
  // Any thread but the main one (the paste needs the main loop). Blocks for the whole
  // processing: the capture stop, the stream wait, the speech service, the paste.
  Result<std::string, std::string> do_stop_and_process();
  // Hotkey thread or command thread; waits for a start in progress, sends the capture's discard
  // under the transition lock and waits for its answer (10 s at most) after releasing it, with
  // no AppState lock held across either.
  void do_cancel_recording();

  // Page commands, on the command thread (never the main one): start_recording blocks as
  // do_start_recording does, cancel_all as do_cancel_recording; get_recording_status never.
  Result<void, std::string> start_recording();
  void cancel_all();
  bool get_recording_status();
  // Worker thread (pastes). Fails with "No pending command result" when nothing is pending; a
  // failed paste is reported through "injection-done" and still succeeds.
  Result<void, std::string> command_accept();
  void command_discard();
  nlohmann::ordered_json command_get_state();

  // Any thread. Waits until no worker or bridge of this session runs; false on the time-out.
  bool wait_idle(std::chrono::milliseconds timeout);
  // Any thread; returns at once. Ends the network waits of every worker and bridge, running or
  // still to come, and the device opens and waits of the starts (a quit).
  void cancel_work();

 private:
  explicit DictationSession(SessionDeps deps);

  void realtime_stt_bridge(std::shared_ptr<session::StreamResult> stream, Receiver<api::marlune::Frame> frames,
                           std::string ws_url, std::string user_id, api::marlune::SttContext context,
                           std::chrono::seconds timeout);
  Result<session::PipelineResult, std::string> do_process_pipeline(audio::WavBytes wav,
                                                                   std::optional<std::string> realtime_transcript);
  // Only the user-facing end of a failed capture stop; the locks are already released.
  Result<std::string, std::string> capture_failed(const std::string& message);
  Result<std::string, std::string> finish_failed_pipeline(const std::string& message, bool command);
  std::string finish_dictation(const session::PipelineResult& r);
  void command_branch(const session::PipelineResult& r);
  // A command result pasted with the island clicking through; the paste's error text.
  Result<void, std::string> paste_command_result(const std::string& text);

  // Drops `dead` from the slot and opens the configured microphone afresh; the new manager,
  // or null when it cannot be opened. Installs it in an empty slot. With the transition lock held.
  std::shared_ptr<audio::AudioManager> reopen_microphone(const std::shared_ptr<audio::AudioManager>& dead);
  // Drops `dead` from the slot and opens the configured microphone; the new manager, not
  // installed, or null. Takes no lock of its own across the open.
  std::shared_ptr<audio::AudioManager> open_microphone_afresh(std::shared_ptr<audio::AudioManager> dead);
  // On a worker, after the sound server offers a dead stream's device again: opens it with no
  // lock held, then installs the new manager unless a start or a quit came first.
  void reopen_returned_microphone();
  // With the transition lock held by `transition`: waits, releasing it, until no returned
  // microphone is being opened, at most `timeout`; a quit ends the wait.
  void wait_for_returned_microphone(std::unique_lock<std::mutex>& transition, std::chrono::milliseconds timeout);

  std::string current_user_id() const;
  void emit(std::string_view event, const nlohmann::ordered_json& payload);
  void track(std::string_view event, nlohmann::json properties);
  void hide_island_later(std::chrono::milliseconds delay);
  void set_click_through(bool on);

  SessionDeps deps_;
  Clock& clock_;
  // Taken first by a start, a stop and a cancel while they decide, so that they happen one
  // after another. A start holds it across the device start and the island show (not while it
  // waits for a returned microphone's background open), a cancel while it sends the discard; a
  // stop only while it flips the flags. Never taken on the main thread while its loop runs.
  std::mutex transition_mutex_;
  // A returned microphone is being opened in the background; under the transition lock.
  bool reopening_ = false;
  std::condition_variable_any reopened_;
  // The running dictation's stream, handed from its start to its stop (or cancel).
  Guarded<std::shared_ptr<session::StreamResult>> stream_;

  // Every worker and bridge of this session; last, so that they end before what they use.
  ThreadGroup workers_{"Dictation worker"};
  // After the workers: no worker is started once the session is going.
  audio::CaptureSubscription device_returns_;
};

}  // namespace marlune
