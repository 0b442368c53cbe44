// A fresh program state over the current (test) home, and a command called as a page calls it.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "lib/app_state.h"
#include "lib/commands/commands.h"

namespace marlune::testing {

// The history database is opened in the home the test set up, so call this after TempDirs.
inline std::shared_ptr<AppState> fresh_app_state(
    const settings::Settings& s = {},
    std::shared_ptr<auth::AuthManager> auth = std::make_shared<auth::AuthManager>()) {
  auto history = history::HistoryDb::open();
  if (!history) throw std::runtime_error("history database: " + history.error());
  return std::make_shared<AppState>(s, hotkey::SharedHotkeyConfig::from_settings(s), std::move(*history),
                                    std::move(auth));
}

// Invokes a command from a page (the dashboard unless `window` names another) and waits for its
// answer, however the command answers it.
inline shell::CommandReply call_command(CommandDispatcher& dispatcher, const std::string& name,
                                        const nlohmann::json& args = nlohmann::json::object(),
                                        const std::string& window = "dashboard",
                                        std::chrono::seconds deadline = std::chrono::seconds(20)) {
  // Shared, so that an answer arriving after the deadline has somewhere to go.
  auto p = std::make_shared<std::promise<shell::CommandReply>>();
  auto f = p->get_future();
  dispatcher.invoke(window, name, args, [p](shell::CommandReply r) { p->set_value(std::move(r)); });
  if (f.wait_for(deadline) != std::future_status::ready) {
    ADD_FAILURE() << name << " was not answered within " << deadline.count() << " s";
    return shell::CommandReply(unexpected(std::string("no answer")));
  }
  return f.get();
}

}  // namespace marlune::testing
