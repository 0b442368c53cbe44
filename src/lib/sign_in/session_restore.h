#pragma once

// Background work that keeps the sign-in and the cached speech session current: the start-up
// restore with its speech-session prewarm, and the two follow-ups of a browser sign-in (the
// full user record, a speech session for the new user). Log target "marlune_lib".

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "auth/auth_manager.h"
#include "shell/shell.h"

namespace marlune {

struct AppState;

// The start-up session thread's work: restores the stored sign-in, tells the pages, prewarms a
// speech session. Its own thread; blocks on the network.
void startup_session_restore(const std::shared_ptr<shell::Shell>& shell,
                             const std::shared_ptr<auth::AuthManager>& auth, const std::shared_ptr<AppState>& state);

// Thread bodies after a browser sign-in; each blocks on one request.
void login_user_info_thread(std::weak_ptr<shell::Shell> shell, std::shared_ptr<auth::AuthManager> auth);
void login_bootstrap_thread(std::string user_id, std::weak_ptr<AppState> state);

// Starts a follow-up thread that nobody waits for; not being able to is fatal. Any thread.
void spawn_follow_up(std::function<void()> fn);
// Waits at most `timeout` until every follow-up thread has ended. Any thread.
bool wait_follow_ups_ended(std::chrono::milliseconds timeout);
// Any thread; the follow-ups' network waits end (at quit).
void cancel_follow_ups();

}  // namespace marlune
