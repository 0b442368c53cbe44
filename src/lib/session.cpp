/*
 * Refuses every start with a message the caller can show, while the stop and the cancel do
 * nothing, since this class never begins a recording.
 */
#include "lib/session.h"

#include "common/log.h"
#include "lib/app_state.h"

namespace marlune {
namespace {

class UnavailableSession final : public DictationSession {
 public:
  explicit UnavailableSession(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

  Result<void, std::string> do_start_recording(bool) override {
    // Tested first, so a caller that depends on the exact "Already recording" text gets it
    // whenever the shared flag is up.
    if (state_->is_recording.get()) return unexpected(std::string("Already recording"));
    log::app().warn("Dictation is not available in this build; the recording was not started");
    return unexpected(std::string("Dictation is not available in this build"));
  }
  void start_stop_worker(hotkey::StopKind) override {}
  void do_cancel_recording() override {}

 private:
  std::shared_ptr<AppState> state_;
};

}  // namespace

std::shared_ptr<DictationSession> make_unavailable_session(std::shared_ptr<AppState> state) {
  return std::make_shared<UnavailableSession>(std::move(state));
}

}  // namespace marlune
