#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "hotkey/dispatcher.h"

namespace marlune {

struct AppState;

// One dictation from start to end, as the trigger keys and the recording commands drive it.
class DictationSession {
 public:
  virtual ~DictationSession() = default;
  // Fails with exactly "Already recording" while a recording runs.
  virtual Result<void, std::string> do_start_recording(bool show_ui) = 0;
  // Starts a detached stop-and-process worker and returns.
  virtual void start_stop_worker(hotkey::StopKind kind) = 0;
  virtual void do_cancel_recording() = 0;
};

// Used until the dictation pipeline is part of the build: every start is refused with a clear
// message, so the trigger keys still give visible feedback.
std::shared_ptr<DictationSession> make_unavailable_session(std::shared_ptr<AppState> state);

}  // namespace marlune
