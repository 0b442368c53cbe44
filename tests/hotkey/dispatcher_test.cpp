/*
 * Checks how each hotkey event turns into calls on the services behind it. FakeHotkeyServices
 * holds the flags, the eligibility verdict and the scripted results a test sets, and notes each
 * call as a line of text. A table pairs an event and a starting state with the exact list of calls
 * and some expected log text, and one loop runs every row through dispatch_hotkey_event. Two
 * further tests cover the log line written for each event and the switch that suppresses hotkeys.
 */
#include "hotkey/dispatcher.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "hotkey/fake_hotkey_services.h"
#include "support/log_capture.h"

namespace marlune::hotkey {
namespace {

using testing::FakeHotkeyServices;
using E = HotkeyEvent;
using Kind = ActivationEligibility::Kind;

// One row of the table. setup changes a fresh fake before the event is sent. actions must match
// completely and in order, while logs holds fragments that must appear somewhere; a row that
// leaves logs out makes no claim about logging.
struct DispatchCase {
  std::string_view name;
  std::function<void(FakeHotkeyServices&)> setup;
  E event;
  std::vector<std::string> actions;
  std::vector<std::string_view> logs = {};
};

// The four calls that fully leave command mode, in the order they are made. Both a start that
// finds leftover command mode and Escape during a command recording expect them, whereas a failed
// or cancelled command clears only the flag and keeps the target.
const std::vector<std::string> kClearCommandMode = {"set_command_mode false", "set_pending_result none",
                                                    "set_target_text none", "set_target_source ''"};

// Takes the first list by value, so the shared constant stays untouched and calls can be nested to
// join three lists.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Built on the first call, from inside a running test, so kClearCommandMode is already initialised
// when rows copy it.
const std::vector<DispatchCase>& dispatch_cases() {
  // Read together, the rows give the order of checks for a start. A recording still being
  // processed refuses it before anything is saved; leftover command mode is cleared next; then
  // both windows are saved, and only after that does a block verdict take effect. The argument of
  // do_start_recording says whether the island shows at once: false for a plain start while double
  // tap is enabled, true when it is disabled and for command starts.
  static const std::vector<DispatchCase> c = {
      {"a start while processing is refused before anything is saved", [](auto& s) { s.processing = true; },
       E::StartRecording, {"show_island", "emit still-processing"},
       {"Hotkey: StartRecording blocked (still processing previous)"}},
      {"a start in double-tap activation defers the island", [](auto&) {}, E::StartRecording,
       {"save_foreground_window", "save_context_window", "do_start_recording false"},
       {"Hotkey: StartRecording (double-tap mode: UI deferred)"}},
      {"a start without double tap shows the island at once", [](auto& s) { s.command_settings.enabled = false; },
       E::StartRecording, {"save_foreground_window", "save_context_window", "do_start_recording true"}},
      {"a start while recording reports the failure",
       [](auto& s) {
         // The start was made with the island deferred, so the failure path has to show it before
         // emitting the error, then hides it after 3000 ms.
         s.recording = true;
         s.start_error = "Already recording";
       },
       E::StartRecording,
       {"save_foreground_window", "save_context_window", "do_start_recording false", "show_island",
        "emit recording-error \"Already recording\"", "hide_island_delayed 3000"},
       {"Failed to start recording from hotkey: Already recording"}},
      {"a start clears command mode left over while idle", [](auto& s) { s.command_mode = true; }, E::StartRecording,
       concat(kClearCommandMode, {"save_foreground_window", "save_context_window", "do_start_recording false"}),
       {"Hotkey: StartRecording clearing stale is_command_mode"}},
      {"a start during a command recording keeps command mode",
       [](auto& s) {
         // Differs from the previous row by an active recording. That marks command mode as in
         // use, not left over, so none of the clearing calls may appear even though the start
         // itself fails.
         s.command_mode = true;
         s.recording = true;
         s.start_error = "Already recording";
       },
       E::StartRecording,
       {"save_foreground_window", "save_context_window", "do_start_recording false", "show_island",
        "emit recording-error \"Already recording\"", "hide_island_delayed 3000"}},
      {"a silent block changes nothing visible", [](auto& s) { s.verdict = {Kind::SilentBlock, ""}; },
       E::StartRecording, {"save_foreground_window", "save_context_window"},
       {"Hotkey: StartRecording silently blocked (self-focused)"}},
      {"onboarding bypasses a silent block",
       [](auto& s) {
         // The verdict stays SilentBlock, yet onboarding lets the start through; only the log
         // tells that it was bypassed.
         s.verdict = {Kind::SilentBlock, ""};
         s.onboarding = true;
       },
       E::StartRecording, {"save_foreground_window", "save_context_window", "do_start_recording false"},
       {"Hotkey: StartRecording SilentBlock bypassed (onboarding active)"}},
      {"a policy block shows its reason for 1500 ms",
       [](auto& s) {
         // Unlike the silent block, this one is visible: the reason travels in the event and the
         // island hides after 1500 ms, half the time given to a failed start. The policy is set
         // because its name appears in the log line.
         s.verdict = {Kind::Blocked, "not a text field"};
         s.policy = settings::ActivationPolicy::Strict;
       },
       E::StartRecording,
       {"save_foreground_window", "save_context_window", "show_island", "emit recording-blocked \"not a text field\"",
        "hide_island_delayed 1500"},
       {"Hotkey: StartRecording blocked by activation policy (Strict): not a text field"}},
      {"onboarding bypasses a policy block",
       [](auto& s) {
         // Double tap is switched off here as well, so the bypassed start must also pass true and
         // show the island at once.
         s.verdict = {Kind::Blocked, "r"};
         s.onboarding = true;
         s.command_settings.enabled = false;
       },
       E::StartRecording, {"save_foreground_window", "save_context_window", "do_start_recording true"},
       {"Hotkey: StartRecording Blocked bypassed (onboarding active): r"}},
      {"a start in our own window is logged", [](auto& s) { s.self_focused = true; }, E::StartRecording,
       {"save_foreground_window", "save_context_window", "do_start_recording false"},
       {"Hotkey: recording with MarLune self-focused (will inject into own window)"}},
      {"a command start with no selection", [](auto&) {}, E::StartCommandRecording,
       {"save_foreground_window", "save_context_window", "set_command_mode true", "try_copy_selection",
        "set_target_text none", "set_target_source ''",
        R"(emit command-mode-started {"has_target_text":false,"target_text_preview":null,"target_source":""})",
        "do_start_recording true"},
       {"[hotkey-dispatch] >>> StartCommandRecording entry", "Command mode: no target text"}},
      {"a command start keeps the selection as found and trims the preview",
       [](auto& s) { s.context_selection = "  hello\n"; }, E::StartCommandRecording,
       {"save_foreground_window", "save_context_window", "set_command_mode true", "set_target_text   hello\n",
        "set_target_source 'selected_text'",
        R"(emit command-mode-started {"has_target_text":true,"target_text_preview":"hello","target_source":"selected_text"})",
        "do_start_recording true"},
       {"Command mode: target = selected text (8 chars)"}},
      {"a command start falls back to copying the selection",
       [](auto& s) {
         // An empty selection counts as none, so the copy fallback runs; in the row above a
         // selection was found and try_copy_selection is absent. The target keeps its surrounding
         // space, and only the preview is trimmed, including the wide space U+3000. Lengths are in
         // characters, not bytes: the wide space, two characters and a plain space make 4.
         s.context_selection = "";
         s.copied_selection = "\u3000你好 ";
       },
       E::StartCommandRecording,
       {"save_foreground_window", "save_context_window", "set_command_mode true", "try_copy_selection",
        "set_target_text \u3000你好 ", "set_target_source 'selected_text'",
        R"(emit command-mode-started {"has_target_text":true,"target_text_preview":"你好","target_source":"selected_text"})",
        "do_start_recording true"},
       {"Command mode: got selected text via Ctrl+C fallback (4 chars)", "Command mode: target = selected text (4 chars)"}},
      {"a command start during a recording upgrades it",
       [](auto& s) {
         // The same error text that a plain start reports as a failure is expected here, since the
         // first tap already began recording. Command mode stays on, the island is shown and
         // recording-started is emitted. The next row uses another error, which does clear the
         // flag and reach the user.
         s.recording = true;
         s.start_error = "Already recording";
       },
       E::StartCommandRecording,
       {"save_foreground_window", "save_context_window", "set_command_mode true", "try_copy_selection",
        "set_target_text none", "set_target_source ''",
        R"(emit command-mode-started {"has_target_text":false,"target_text_preview":null,"target_source":""})",
        "do_start_recording true", "show_island", "emit recording-started"},
       {"Command recording: recording already active (double-tap upgrade)"}},
      {"a failed command start clears only the flag", [](auto& s) { s.start_error = "no microphone"; },
       E::StartCommandRecording,
       {"save_foreground_window", "save_context_window", "set_command_mode true", "try_copy_selection",
        "set_target_text none", "set_target_source ''",
        R"(emit command-mode-started {"has_target_text":false,"target_text_preview":null,"target_source":""})",
        "do_start_recording true", "set_command_mode false", "show_island", "emit recording-error \"no microphone\"",
        "hide_island_delayed 3000"},
       {"Failed to start command recording: no microphone"}},
      {"a command start while processing is refused", [](auto& s) { s.processing = true; }, E::StartCommandRecording,
       {"show_island", "emit still-processing"}, {"Hotkey: StartCommandRecording blocked (still processing previous)"}},
      {"a blocked command start", [](auto& s) { s.verdict = {Kind::Blocked, "r"}; }, E::StartCommandRecording,
       {"save_foreground_window", "save_context_window", "show_island", "emit recording-blocked \"r\"",
        "hide_island_delayed 1500"},
       {"Hotkey: StartCommandRecording blocked by activation policy: r"}},
      {"a stop starts the hotkey worker", [](auto& s) { s.recording = true; }, E::StopRecording,
       {"start_stop_worker hotkey"}, {"Hotkey: StopRecording"}},
      {"a stop without a recording is ignored", [](auto&) {}, E::StopRecording, {},
       {"Hotkey: StopRecording ignored (not recording)"}},
      {"a command stop starts the command worker", [](auto& s) { s.recording = true; }, E::StopCommandRecording,
       {"start_stop_worker command"}},
      {"a command stop without a recording is ignored", [](auto&) {}, E::StopCommandRecording, {},
       {"Hotkey: StopCommandRecording ignored (not recording)"}},
      {"a cancel discards", [](auto&) {}, E::CancelRecording, {"do_cancel_recording"},
       {"Hotkey: CancelRecording (discarding audio)"}},
      {"a long record only tells the pages", [](auto&) {}, E::LongRecordStarted, {"emit long-record-started"}},
      {"a command cancel clears the flag first, keeping the target", [](auto& s) { s.command_mode = true; },
       E::CancelCommandRecording, {"set_command_mode false", "do_cancel_recording", "emit command-mode-cancelled"}},
      {"a confirmation shows the island", [](auto& s) { s.recording = true; }, E::RecordingConfirmed,
       {"show_island", "emit recording-started"}, {"Hotkey: RecordingConfirmed (showing island)"}},
      {"a confirmation after a cancel is ignored", [](auto&) {}, E::RecordingConfirmed, {},
       {"Hotkey: RecordingConfirmed ignored (not recording)"}},
      {"Escape while idle hides the island", [](auto&) {}, E::EscapeCancel, {"hide_island"},
       {"Hotkey: EscapeCancel (global ESC)"}},
      {"Escape during a command recording cancels and clears command mode",
       [](auto& s) {
         // The recording is cancelled before command mode is cleared, and the pages are told
         // before the island hides. CancelCommandRecording works the other way round: it clears
         // the flag first and leaves the target alone.
         s.recording = true;
         s.command_mode = true;
       },
       E::EscapeCancel,
       concat(concat({"do_cancel_recording"}, kClearCommandMode), {"emit command-mode-cancelled", "hide_island"})},
      {"while suppressed every event is dropped",
       [](auto& s) {
         // With a recording active, Escape would normally cancel it and hide the island, so the
         // empty list shows that suppression wins over the event's own branch.
         s.suppressed = true;
         s.recording = true;
       },
       E::EscapeCancel, {}, {"Hotkey: suppressed (hotkey_suppressed=true), ignoring EscapeCancel"}},
  };
  return c;
}

TEST(Dispatcher, EachEventTakesItsBranch) {
  for (const auto& c : dispatch_cases()) {
    SCOPED_TRACE(c.name);
    // Both the log capture and the fake are new for each row, so neither a log line nor a call
    // from an earlier row can satisfy or spoil this one.
    testing::LogCapture logs;
    FakeHotkeyServices s;
    c.setup(s);
    dispatch_hotkey_event(c.event, s);
    // Comparing whole lists means a missing, extra or reordered call fails the row.
    EXPECT_EQ(s.actions(), c.actions);
    for (auto text : c.logs) EXPECT_TRUE(logs.contains(text)) << "missing log line: " << text;
  }
}

// Two flags are set and the others left false, so the expected line would catch a value printed
// under the wrong name. The level and logger prefix are part of the match.
TEST(Dispatcher, LogsEveryEventWithTheFlags) {
  testing::LogCapture logs;
  FakeHotkeyServices s;
  s.processing = true;
  s.onboarding = true;
  dispatch_hotkey_event(E::LongRecordStarted, s);
  EXPECT_TRUE(logs.contains(
      "INFO marlune_lib] [hotkey-dispatch] event=LongRecordStarted, is_command_mode=false, is_recording=false, "
      "is_processing=true, hotkey_suppressed=false, onboarding_active=true"));
}

// The command changes the flag it is handed, here the fake's own, so the dispatcher sees the new
// value on the next event. It answers with a JSON null on success.
TEST(Dispatcher, SuppressionCommandSwitchesTriggerHandlingOffAndOn) {
  testing::LogCapture logs;
  FakeHotkeyServices s;
  auto reply = set_hotkey_suppressed(s.suppressed, true);
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->is_null());
  EXPECT_TRUE(logs.contains("[onboarding] set_hotkey_suppressed = true"));
  EXPECT_TRUE(s.suppressed);
  // Covers a plain start, a command start and Escape, each of which would leave at least one call
  // behind if it were not suppressed.
  for (E e : {E::StartRecording, E::StartCommandRecording, E::EscapeCancel}) dispatch_hotkey_event(e, s);
  EXPECT_EQ(s.actions(), std::vector<std::string>{});

  ASSERT_TRUE(set_hotkey_suppressed(s.suppressed, false).has_value());
  // Escape while idle normally hides the island, so seeing that call proves that events are
  // handled again on the same fake.
  dispatch_hotkey_event(E::EscapeCancel, s);
  EXPECT_TRUE(s.has("hide_island"));
}

}  // namespace
}  // namespace marlune::hotkey
