/*
 * Adapts the running program to the interface the trigger-key dispatcher calls. Flags, pending
 * texts and settings live in the shared AppState, window and selection queries go to the context
 * and injection modules, island and event calls go through the shell, and recording goes to the
 * dictation session. The adapter caches nothing, so each answer reflects what those objects hold
 * at the moment of the call.
 */
#include "lib/hotkey_services.h"

#include "context/context.h"
#include "injection/injection.h"
#include "lib/app_state.h"
#include "lib/island.h"

namespace marlune {
namespace {

class AppHotkeyServices final : public hotkey::HotkeyServices {
 public:
  AppHotkeyServices(std::shared_ptr<AppState> state, std::shared_ptr<shell::Shell> shell,
                    std::shared_ptr<DictationSession> session)
      : state_(std::move(state)), shell_(std::move(shell)), session_(std::move(session)) {}

  bool is_recording() override { return state_->is_recording.get(); }
  bool is_processing() override { return state_->is_processing.get(); }
  bool is_command_mode() override { return state_->is_command_mode.load(); }
  void set_command_mode(bool on) override { state_->is_command_mode.store(on); }
  bool hotkey_suppressed() override { return state_->hotkey_suppressed.load(); }
  bool onboarding_active() override { return state_->onboarding_active.load(); }

  void set_pending_result(std::optional<std::string> text) override { state_->pending_result.set(std::move(text)); }
  void set_target_text(std::optional<std::string> text) override { state_->target_text.set(std::move(text)); }
  void set_target_source(std::string source) override { state_->target_source.set(std::move(source)); }

  settings::ActivationPolicy activation_policy() override {
    // The lambda returns a copy, so the caller keeps no reference into the settings once with()
    // has returned.
    return state_->settings.with([](auto& s) { return s.activation_policy; });
  }
  CommandModeSettings command_mode_settings() override {
    // Both fields are read in one with() call: a change landing between two separate calls could
    // pair an old switch with a new activation.
    return state_->settings.with(
        [](auto& s) { return CommandModeSettings{s.command_mode_enabled, s.command_activation}; });
  }

  void save_foreground_window() override { injection::save_foreground_window(); }
  void save_context_window() override { context::save_context_window(); }
  hotkey::ActivationEligibility check_activation_eligibility(settings::ActivationPolicy policy) override {
    return context::check_activation_eligibility(policy);
  }
  bool front_is_terminal() override { return context::front_is_terminal(); }
  bool is_self_focused() override { return context::is_self_focused(); }
  std::optional<std::string> selected_text_from_context() override {
    auto ctx = context::detect_app_context();
    // A missing text field and an empty selection both give nullopt, so a caller that gets a value
    // can rely on it holding text. Copying the selection is a separate call and is not tried here.
    if (ctx.text_field && !ctx.text_field->selected_text.empty()) return ctx.text_field->selected_text;
    return std::nullopt;
  }
  std::optional<std::string> try_copy_selection() override { return injection::try_copy_selection(); }

  // The namespace is spelled out because the member of the same name hides the free function
  // inside this class.
  void show_island() override { marlune::show_island(*shell_, *state_); }
  void hide_island() override { marlune::hide_island(*shell_); }
  void hide_island_delayed(std::chrono::milliseconds delay) override {
    // Passes the shared pointer itself, where the two calls above pass a reference: the hide runs
    // later and has to find out then whether the shell still exists.
    marlune::hide_island_delayed(shell_, *state_, delay);
  }
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override { shell_->emit(event, payload); }

  Result<void, std::string> do_start_recording(bool show_ui) override { return session_->do_start_recording(show_ui); }
  void start_stop_worker(hotkey::StopKind kind) override { session_->start_stop_worker(kind); }
  void do_cancel_recording() override { session_->do_cancel_recording(); }

 private:
  // Shared ownership keeps all three alive for as long as the dispatcher's side holds this object.
  std::shared_ptr<AppState> state_;
  std::shared_ptr<shell::Shell> shell_;
  std::shared_ptr<DictationSession> session_;
};

}  // namespace

std::shared_ptr<hotkey::HotkeyServices> make_hotkey_services(std::shared_ptr<AppState> state,
                                                             std::shared_ptr<shell::Shell> shell,
                                                             std::shared_ptr<DictationSession> session) {
  return std::make_shared<AppHotkeyServices>(std::move(state), std::move(shell), std::move(session));
}

}  // namespace marlune
