/*
 * Builds the shared state by moving in its settings and the services it holds, and destroys it
 * here.
 */
#include "lib/app_state.h"

namespace marlune {

AppState::AppState(settings::Settings s, std::shared_ptr<hotkey::SharedHotkeyConfig> hk,
                   std::unique_ptr<history::HistoryDb> h, std::shared_ptr<auth::AuthManager> a)
    : settings(std::move(s)), hotkey_config(std::move(hk)), history(std::move(h)), auth(std::move(a)) {}

AppState::~AppState() = default;

}  // namespace marlune
