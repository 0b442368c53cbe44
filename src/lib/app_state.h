#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/marlune.h"
#include "audio/capture.h"
#include "auth/auth_manager.h"
#include "context/context.h"
#include "common/delayed_calls.h"
#include "common/guarded.h"
#include "history/history_db.h"
#include "hotkey/shared_hotkey_config.h"
#include "lib/audio_glue.h"
#include "settings/settings.h"

namespace marlune {

// The one shared state of the running program. Every field has its own lock. Members that
// threads keep on their own are shared_ptrs.
//
// Lock order (a holder of one may take only those after it, briefly):
//   the session's transition lock (DictationSession; never on the main thread)
//   is_recording -> is_processing -> the session's stream slot -> last_context
//   every other field: alone, never while holding another.
// No lock of this struct is held across a call out: the shell (window calls wait for the main
// loop), the audio thread (`AudioManager` requests wait up to 10 s), a device open, the network
// or the disk beyond a small write. Decide under the lock, release it, then call out; the audio
// manager is taken out of its slot as a shared_ptr for that.
struct AppState {
  AppState(settings::Settings settings, std::shared_ptr<hotkey::SharedHotkeyConfig> hotkey_config,
           std::unique_ptr<history::HistoryDb> history, std::shared_ptr<auth::AuthManager> auth);
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Empty when the microphone could not be opened; the next dictation tries again.
  AudioManagerSlot audio_manager;
  Guarded<settings::Settings> settings;
  Guarded<bool> is_recording{false};
  Guarded<bool> is_processing{false};
  Guarded<std::optional<context::DeepContext>> last_context;
  std::shared_ptr<hotkey::SharedHotkeyConfig> hotkey_config;
  std::shared_ptr<std::atomic<std::uint64_t>> island_hide_generation =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::unique_ptr<history::HistoryDb> history;
  std::shared_ptr<auth::AuthManager> auth;
  // The cached speech-service session: dictations stream while it is set. (Each streamed
  // dictation keeps its transcript to itself, in the session.)
  Guarded<std::optional<api::marlune::MarLuneSession>> speech_session;
  Guarded<std::optional<std::string>> pending_result;
  Guarded<std::optional<std::string>> target_text;
  Guarded<std::string> target_source;
  Guarded<std::optional<std::string>> last_injected_text;
  Guarded<std::string> onboarding_command_instruction;
  std::atomic<bool> is_command_mode{false};
  std::atomic<bool> onboarding_active{false};
  std::atomic<bool> hotkey_suppressed{false};
  // The island's delayed hides; a pending one never runs once the state is gone.
  DelayedCalls island_hides{"Delayed island hide"};
  // Last: it goes first, while the slot it fills still exists.
  MicrophoneReopener microphone_reopener{audio_manager};
};

}  // namespace marlune
