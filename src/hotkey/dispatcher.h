#pragma once

// What a trigger event means now: the dispatcher and what it needs of the rest of the program.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "context/context.h"
#include "hotkey/hotkey_event.h"
#include "settings/settings.h"

namespace marlune::hotkey {

// The activation policy's verdict on the saved foreground window.
using ActivationEligibility = context::ActivationEligibility;

// Which stop-and-process worker a stop starts.
enum class StopKind { Hotkey, Command };

// Everything the dispatcher reads and calls, implemented by the application over its shared state.
// Each call takes at most one lock of that state and returns with none held. Called on the hotkey
// thread, except is_recording, which the key listener's thread also asks while it holds the gesture
// locks: it must take nothing but the recording flag's own lock.
class HotkeyServices {
 public:
  virtual ~HotkeyServices() = default;

  // Flags.
  virtual bool is_recording() = 0;
  virtual bool is_processing() = 0;
  virtual bool is_command_mode() = 0;
  virtual void set_command_mode(bool on) = 0;
  virtual bool hotkey_suppressed() = 0;
  virtual bool onboarding_active() = 0;

  // Command-mode slots.
  virtual void set_pending_result(std::optional<std::string> text) = 0;
  virtual void set_target_text(std::optional<std::string> text) = 0;
  virtual void set_target_source(std::string source) = 0;

  // Settings, each read under the settings lock.
  virtual settings::ActivationPolicy activation_policy() = 0;
  struct CommandModeSettings {
    bool enabled = false;
    settings::CommandActivationMode activation = settings::CommandActivationMode::DoubleTap;
  };
  virtual CommandModeSettings command_mode_settings() = 0;

  // Foreground application: injection::save_foreground_window, context::save_context_window,
  // context::check_activation_eligibility, is_self_focused.
  virtual void save_foreground_window() = 0;
  virtual void save_context_window() = 0;
  virtual ActivationEligibility check_activation_eligibility(settings::ActivationPolicy policy) = 0;
  virtual bool is_self_focused() = 0;
  // Listener thread; one query of the display server. True when the window in front is a
  // terminal emulator, which gets no mask key (see ModifierMask).
  virtual bool front_is_terminal() = 0;
  // The selected text of context::detect_app_context's text-around-cursor part, when it has one.
  virtual std::optional<std::string> selected_text_from_context() = 0;
  // injection::try_copy_selection: the selection copied through the clipboard, or nothing.
  virtual std::optional<std::string> try_copy_selection() = 0;

  // Island and pages.
  virtual void show_island() = 0;
  virtual void hide_island() = 0;
  virtual void hide_island_delayed(std::chrono::milliseconds delay) = 0;
  // `payload` null means none; a failed emit is ignored.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

  // Dictation session. do_start_recording fails with exactly "Already recording" when a
  // recording runs; start_stop_worker starts a detached stop-and-process worker and returns.
  virtual Result<void, std::string> do_start_recording(bool show_ui) = 0;
  virtual void start_stop_worker(StopKind kind) = 0;
  virtual void do_cancel_recording() = 0;
};

// "command-mode-started".
struct CommandModeStartPayload {
  bool has_target_text = false;
  std::optional<std::string> target_text_preview;  // null without a target text
  std::string target_source;                       // "selected_text", or empty
};
// {"has_target_text", "target_text_preview", "target_source"}. Pure.
nlohmann::ordered_json to_json(const CommandModeStartPayload& p);

// Hotkey thread only; handles one event to the end before the next.
void dispatch_hotkey_event(HotkeyEvent event, HotkeyServices& services);

// Body of the page command `set_hotkey_suppressed` (argument `suppressed`): sets the flag that
// hotkey_suppressed() reads; replies null. Any thread.
Result<nlohmann::ordered_json, std::string> set_hotkey_suppressed(std::atomic<bool>& flag, bool suppressed);

}  // namespace marlune::hotkey
