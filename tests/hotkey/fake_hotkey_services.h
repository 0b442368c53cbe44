/*
 * Stands in for the services that the hotkey dispatcher calls, so a test can script what the
 * dispatcher reads and then check what it did. Queries answer from public fields and leave no
 * trace, except try_copy_selection, which is logged as well. Commands add a line to a list behind
 * a mutex, since the dispatcher may run on a thread other than the test's. A few commands also
 * change the scripted state: starting, cancelling and switching command mode update the flags that
 * later queries return.
 */
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hotkey/dispatcher.h"

namespace marlune::testing {

// Scripted state and answers; every action is recorded in order as one line of text.
class FakeHotkeyServices final : public hotkey::HotkeyServices {
 public:
  // Scripted state.
  std::atomic<bool> recording{false};
  std::atomic<bool> processing{false};
  std::atomic<bool> command_mode{false};
  std::atomic<bool> suppressed{false};
  std::atomic<bool> onboarding{false};
  settings::ActivationPolicy policy = settings::ActivationPolicy::Smart;
  CommandModeSettings command_settings{true, settings::CommandActivationMode::DoubleTap};
  hotkey::ActivationEligibility verdict;
  bool self_focused = false;
  bool terminal_in_front = false;
  std::optional<std::string> context_selection;
  std::optional<std::string> copied_selection;
  std::optional<std::string> start_error;  // do_start_recording fails with it

  // What the dispatcher wrote.
  std::optional<std::string> target_text;
  std::string target_source = "unset";

  // Returns a copy made under the lock, so the caller can walk it while another thread goes on
  // recording.
  std::vector<std::string> actions() const {
    std::lock_guard lock(mutex_);
    return actions_;
  }
  // Matches the whole line, arguments included: "do_start_recording" alone does not find
  // "do_start_recording false".
  bool has(const std::string& action) const {
    for (const auto& a : actions()) {
      if (a == action) return true;
    }
    return false;
  }

  bool is_recording() override { return recording; }
  bool is_processing() override { return processing; }
  bool is_command_mode() override { return command_mode; }
  void set_command_mode(bool on) override {
    command_mode = on;
    record(fmt::format("set_command_mode {}", on));
  }
  bool hotkey_suppressed() override { return suppressed; }
  bool onboarding_active() override { return onboarding; }
  void set_pending_result(std::optional<std::string> text) override {
    record(fmt::format("set_pending_result {}", text.value_or("none")));
  }
  // The log writes an absent text as "none"; target_text keeps the difference between no text and
  // the word itself.
  void set_target_text(std::optional<std::string> text) override {
    target_text = text;
    record(fmt::format("set_target_text {}", text.value_or("none")));
  }
  void set_target_source(std::string source) override {
    target_source = source;
    record(fmt::format("set_target_source '{}'", source));
  }
  settings::ActivationPolicy activation_policy() override { return policy; }
  CommandModeSettings command_mode_settings() override { return command_settings; }
  void save_foreground_window() override { record("save_foreground_window"); }
  void save_context_window() override { record("save_context_window"); }
  hotkey::ActivationEligibility check_activation_eligibility(settings::ActivationPolicy) override { return verdict; }
  bool is_self_focused() override { return self_focused; }
  bool front_is_terminal() override { return terminal_in_front; }
  std::optional<std::string> selected_text_from_context() override { return context_selection; }
  std::optional<std::string> try_copy_selection() override {
    record("try_copy_selection");
    return copied_selection;
  }
  void show_island() override { record("show_island"); }
  void hide_island() override { record("hide_island"); }
  void hide_island_delayed(std::chrono::milliseconds delay) override {
    record(fmt::format("hide_island_delayed {}", delay.count()));
  }
  // A null payload adds nothing after the event name, so such an event reads "emit
  // permission-granted".
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    record(payload.is_null() ? fmt::format("emit {}", event) : fmt::format("emit {} {}", event, payload.dump()));
  }
  // The attempt is logged before start_error is looked at, so a failed start leaves its line too,
  // but recording stays as it was.
  Result<void, std::string> do_start_recording(bool show_ui) override {
    record(fmt::format("do_start_recording {}", show_ui));
    if (start_error) return unexpected(*start_error);
    recording = true;
    return {};
  }
  // Only logs the request: recording stays true until the test or do_cancel_recording clears it.
  void start_stop_worker(hotkey::StopKind kind) override {
    record(kind == hotkey::StopKind::Hotkey ? "start_stop_worker hotkey" : "start_stop_worker command");
  }
  void do_cancel_recording() override {
    recording = false;
    record("do_cancel_recording");
  }

 private:
  void record(std::string a) {
    std::lock_guard lock(mutex_);
    actions_.push_back(std::move(a));
  }
  // Mutable because actions() is const and must still lock.
  mutable std::mutex mutex_;
  std::vector<std::string> actions_;
};

}  // namespace marlune::testing
