/*
 * Turns each gesture event into calls on HotkeyServices. dispatch_hotkey_event logs the current
 * flags, drops the event while hotkeys are suppressed, and otherwise switches on it. Both kinds of
 * start pass the same steps in the same order: refusal while processing, saving the foreground
 * window, the activation policy, and only then do_start_recording. Stops are handed to a worker,
 * so the hotkey thread is free for the next event. No state is kept here between events; flags and
 * command-mode slots live behind the services.
 */
#include "hotkey/dispatcher.h"

#include <cstdint>

#include <fmt/format.h>

#include "common/log.h"
#include "common/utf8.h"

namespace marlune::hotkey {
namespace {

using namespace std::chrono_literals;
using Kind = ActivationEligibility::Kind;

// How long the island stays up after a policy block; a failed start, with an error to read, gets
// twice as long.
constexpr auto kBlockedHideDelay = 1500ms;
constexpr auto kFailedStartHideDelay = 3000ms;

spdlog::logger& app_log() { return log::app(); }

// Resets the flag together with the result and target slots, so that a selection taken for one
// command cannot outlive it.
void clear_command_mode(HotkeyServices& s) {
  s.set_command_mode(false);
  s.set_pending_result(std::nullopt);
  s.set_target_text(std::nullopt);
  s.set_target_source("");
}

// A start refused while the previous dictation is still processing.
bool refused_while_processing(HotkeyServices& s, std::string_view line) {
  if (!s.is_processing()) return false;
  app_log().info("{}", line);
  s.show_island();
  s.emit("still-processing", nullptr);
  return true;
}

// The activation policy's gate; true when the start goes on.
bool policy_allows(HotkeyServices& s, HotkeyEvent event) {
  const auto name = debug_name(event);
  const auto policy = s.activation_policy();
  // Read once, so that both blocking cases below decide on the same value.
  const bool onboarding = s.onboarding_active();
  // The verdict is on the saved foreground window, so callers must save it before they come here.
  const auto verdict = s.check_activation_eligibility(policy);
  switch (verdict.kind) {
    case Kind::Allowed: return true;
    case Kind::SilentBlock:
      // Onboarding lifts both kinds of block. Outside it, a silent block leaves only a log line,
      // while Blocked also shows the island and sends the reason to the page.
      if (onboarding) {
        app_log().info("Hotkey: {} SilentBlock bypassed (onboarding active)", name);
        return true;
      }
      app_log().info("Hotkey: {} silently blocked (self-focused)", name);
      return false;
    case Kind::Blocked:
      if (onboarding) {
        app_log().info("Hotkey: {} Blocked bypassed (onboarding active): {}", name, verdict.reason);
        return true;
      }
      if (event == HotkeyEvent::StartRecording) {
        app_log().info("Hotkey: StartRecording blocked by activation policy ({}): {}", settings::log_name(policy),
                       verdict.reason);
      } else {
        app_log().info("Hotkey: StartCommandRecording blocked by activation policy: {}", verdict.reason);
      }
      s.show_island();
      s.emit("recording-blocked", verdict.reason);
      s.hide_island_delayed(kBlockedHideDelay);
      return false;
  }
  // Reached only when the kind is none of the three above; the start is then refused.
  return false;
}

void start_recording(HotkeyServices& s) {
  if (refused_while_processing(s, "Hotkey: StartRecording blocked (still processing previous)")) return;
  if (s.is_command_mode()) {
    // A press during a running command recording must not turn the command into a dictation.
    if (s.is_recording()) {
      app_log().debug("Hotkey: StartRecording keeps is_command_mode (a recording is running)");
    } else {
      app_log().info("Hotkey: StartRecording clearing stale is_command_mode");
      // Without this the new dictation would carry the old command's flag and target text.
      clear_command_mode(s);
    }
  }
  app_log().info("Hotkey: StartRecording");
  // Saved before the policy gate, which judges the saved window, and before a start can bring up
  // the island.
  s.save_foreground_window();
  s.save_context_window();
  if (!policy_allows(s, HotkeyEvent::StartRecording)) return;
  if (s.is_self_focused()) app_log().info("Hotkey: recording with MarLune self-focused (will inject into own window)");
  const auto mode = s.command_mode_settings();
  // With double tap, this press may be the first half of a command, so recording starts at once
  // but without UI; RecordingConfirmed shows the island later. With a dedicated key, or command
  // mode off, the UI comes up immediately.
  const bool deferred = mode.enabled && mode.activation == settings::CommandActivationMode::DoubleTap;
  if (deferred) app_log().info("Hotkey: StartRecording (double-tap mode: UI deferred)");
  if (auto r = s.do_start_recording(!deferred); !r) {
    app_log().error("Failed to start recording from hotkey: {}", r.error());
    // Shown even when the UI was deferred, since the error would otherwise have no island to
    // appear on.
    s.show_island();
    s.emit("recording-error", r.error());
    s.hide_island_delayed(kFailedStartHideDelay);
  }
}

void start_command_recording(HotkeyServices& s) {
  app_log().info("[hotkey-dispatch] >>> StartCommandRecording entry");
  if (refused_while_processing(s, "Hotkey: StartCommandRecording blocked (still processing previous)")) return;
  app_log().info("Hotkey: StartCommandRecording");
  s.save_foreground_window();
  s.save_context_window();
  if (!policy_allows(s, HotkeyEvent::StartCommandRecording)) return;
  // Set only after both gates, so a refused start leaves the command flag and the target slots as
  // they were.
  s.set_command_mode(true);

  std::optional<std::string> target = s.selected_text_from_context();
  // An empty selection counts as none, which gives the Ctrl+C fallback its turn.
  if (target && target->empty()) target.reset();
  if (!target) {
    target = s.try_copy_selection();
    if (target) {
      app_log().info("Command mode: got selected text via Ctrl+C fallback ({} chars)", utf8::char_count(*target));
    } else {
      app_log().info("Command mode: no target text");
    }
  }
  std::string source;
  std::optional<std::string> preview;
  if (target) {
    app_log().info("Command mode: target = selected text ({} chars)", utf8::char_count(*target));
    source = "selected_text";
    // Only the preview is trimmed; the target slot below gets the text with its surrounding
    // blanks.
    preview = std::string(utf8::trim(*target));
  }
  // Both slots are written even without a target, so a selection left by an earlier command is
  // overwritten with nothing.
  s.set_target_text(target);
  s.set_target_source(source);
  // Sent before the recording starts, so the page may see this event followed by
  // "recording-error".
  s.emit("command-mode-started", to_json(CommandModeStartPayload{preview.has_value(), preview, source}));

  auto r = s.do_start_recording(true);
  if (r) return;
  // A recording that already runs is taken over: flag and target are set by now, so only the
  // display is missing. The comparison relies on the exact error text of do_start_recording.
  if (r.error() == "Already recording") {
    app_log().info("Command recording: recording already active (double-tap upgrade)");
    s.show_island();
    s.emit("recording-started", nullptr);
    return;
  }
  app_log().error("Failed to start command recording: {}", r.error());
  s.set_command_mode(false);
  s.show_island();
  s.emit("recording-error", r.error());
  s.hide_island_delayed(kFailedStartHideDelay);
}

}  // namespace

nlohmann::ordered_json to_json(const CommandModeStartPayload& p) {
  nlohmann::ordered_json j;
  j["has_target_text"] = p.has_target_text;
  // Wrapping the text gives both branches one type, and a missing preview is written as null
  // instead of the key being left out.
  j["target_text_preview"] = p.target_text_preview ? nlohmann::ordered_json(*p.target_text_preview) : nullptr;
  j["target_source"] = p.target_source;
  return j;
}

void dispatch_hotkey_event(HotkeyEvent event, HotkeyServices& s) {
  // The level is tested first so that the flags, each a call into shared state, are not read for a
  // line nobody writes.
  if (app_log().should_log(spdlog::level::info)) {
    const bool recording = s.is_recording();
    const bool processing = s.is_processing();
    app_log().info(
        "[hotkey-dispatch] event={}, is_command_mode={}, is_recording={}, is_processing={}, hotkey_suppressed={}, "
        "onboarding_active={}",
        debug_name(event), s.is_command_mode(), recording, processing, s.hotkey_suppressed(), s.onboarding_active());
  }
  // Applies to stop, cancel and Escape events as well as to starts.
  if (s.hotkey_suppressed()) {
    app_log().debug("Hotkey: suppressed (hotkey_suppressed=true), ignoring {}", debug_name(event));
    return;
  }
  switch (event) {
    case HotkeyEvent::StartRecording: return start_recording(s);
    case HotkeyEvent::StopRecording:
      // The gesture rules do not learn that a start was refused, by the policy for example, so a
      // stop can arrive with nothing recording.
      if (s.is_recording()) {
        app_log().info("Hotkey: StopRecording");
        s.start_stop_worker(StopKind::Hotkey);
      } else {
        app_log().debug("Hotkey: StopRecording ignored (not recording)");
      }
      return;
    case HotkeyEvent::CancelRecording:
      app_log().info("Hotkey: CancelRecording (discarding audio)");
      s.do_cancel_recording();
      return;
    case HotkeyEvent::LongRecordStarted:
      app_log().info("Hotkey: LongRecordStarted");
      s.emit("long-record-started", nullptr);
      return;
    case HotkeyEvent::StartCommandRecording: return start_command_recording(s);
    case HotkeyEvent::StopCommandRecording:
      if (s.is_recording()) {
        app_log().info("Hotkey: StopCommandRecording");
        s.start_stop_worker(StopKind::Command);
      } else {
        app_log().debug("Hotkey: StopCommandRecording ignored (not recording)");
      }
      return;
    case HotkeyEvent::CancelCommandRecording:
      app_log().info("Hotkey: CancelCommandRecording");
      s.set_command_mode(false);
      s.do_cancel_recording();
      s.emit("command-mode-cancelled", nullptr);
      return;
    case HotkeyEvent::RecordingConfirmed:
      // Completes a start whose UI was deferred. The check covers a start that was refused or a
      // recording that has ended since.
      if (s.is_recording()) {
        app_log().info("Hotkey: RecordingConfirmed (showing island)");
        s.show_island();
        s.emit("recording-started", nullptr);
      } else {
        app_log().debug("Hotkey: RecordingConfirmed ignored (not recording)");
      }
      return;
    case HotkeyEvent::EscapeCancel:
      app_log().info("Hotkey: EscapeCancel (global ESC)");
      // Escape arrives even when the gesture rules are idle, so each part is tested by itself; the
      // command flag can still be set after its recording has ended.
      if (s.is_recording()) s.do_cancel_recording();
      if (s.is_command_mode()) {
        clear_command_mode(s);
        s.emit("command-mode-cancelled", nullptr);
      }
      s.hide_island();
      return;
  }
}

Result<nlohmann::ordered_json, std::string> set_hotkey_suppressed(std::atomic<bool>& flag, bool suppressed) {
  app_log().info("[onboarding] set_hotkey_suppressed = {}", suppressed);
  // Takes effect from the next event: one that has already passed the suppression test is handled
  // to its end.
  flag.store(suppressed);
  return nlohmann::ordered_json(nullptr);
}

}  // namespace marlune::hotkey
