#pragma once

// Where "marlune://" URLs arrive: a second launch's arguments and the deep-link event.

#include <memory>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace marlune {

struct AppState;

// A later launch handed its argv to this instance. Main thread.
void single_instance_callback(shell::Shell& shell, const std::vector<std::string>& args);

// Payload of "deep-link://new-url": the JSON text of an array of URLs. Main thread.
void deep_link_listener(shell::Shell& shell, AppState& state, const std::string& payload);

}  // namespace marlune
