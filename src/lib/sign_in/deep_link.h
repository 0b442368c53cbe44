#pragma once

// Where "marlune://" URLs arrive (a second launch's arguments, the deep-link event) and the
// browser sign-in return they may carry. Log target "marlune_lib"; no parameter value (the
// tokens above all) is ever logged.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/scheme_handler.h"
#include "shell/shell.h"

namespace marlune {

struct AppState;

// Start-up of the primary: makes `program` the desktop's handler of "marlune://" links unless a
// working one is in place, so the browser's sign-in return finds its way back. One Info line when
// it registers or the user hid its entry, none when all is in place; a failure is a WARN at every
// start, and start-up goes on. Main thread.
void register_deep_link_handler(platform::SchemeHandler& handler, const std::filesystem::path& program);

// A later launch handed its argv to this instance (program path first). Any thread.
void single_instance_callback(const std::shared_ptr<shell::Shell>& shell, const std::shared_ptr<AppState>& state,
                              const std::vector<std::string>& args);

// Payload of "deep-link://new-url": the JSON text of an array of URLs. Any thread.
void deep_link_listener(const std::shared_ptr<shell::Shell>& shell, const std::shared_ptr<AppState>& state,
                        const std::string& payload);

// One sign-in return, taken only while a browser sign-in is pending (else a WARN and nothing
// more): stores the tokens, names the user, tells the pages and analytics, brings
// the dashboard forward and starts the follow-up threads. Main thread only; no network here.
void handle_auth_deeplink(const std::string& url, const std::shared_ptr<shell::Shell>& shell,
                          const std::shared_ptr<AppState>& state);

}  // namespace marlune
