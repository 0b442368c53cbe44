#pragma once

#include <memory>

#include "hotkey/dispatcher.h"
#include "lib/session/session.h"
#include "shell/shell.h"

namespace marlune {

struct AppState;

// The trigger-key dispatcher's view of the running program.
std::shared_ptr<hotkey::HotkeyServices> make_hotkey_services(std::shared_ptr<AppState> state,
                                                             std::shared_ptr<shell::Shell> shell,
                                                             std::shared_ptr<DictationSession> session);

}  // namespace marlune
