// The start-up decision on the stored sign-in.

#include "auth/auth_log.h"
#include "auth/auth_manager.h"
#include "auth/token_store.h"

namespace marlune::auth {

// Takes store_mutex_ before state_mutex_, the same order as the offline branch of
// try_restore_session; reversing it in one place could deadlock the two. Only memory is reset:
// TokenStore is not touched, so the stored record can still be loaded at the next start.
void AuthManager::forget_for_this_run() {
  std::lock_guard store(store_mutex_);
  std::lock_guard lock(state_mutex_);
  ++generation_;
  state_ = AuthState{};
}

bool AuthManager::try_restore_session() {
  {
    // Held for this check alone, so the lock is free again before the refresh and the user fetch.
    std::lock_guard lock(state_mutex_);
    if (!state_.tokens) return false;
  }
  bool definitive = false;
  if (auto token = refresh_if_needed(); !token) {
    auth_log().warn("Token refresh failed: {}", token.error().message());
    if (logged_out_.load()) {
      auth_log().info("Session invalidated by server, not restoring from cache");
      return false;
    }
    auth_log().info("Transient refresh failure, trying local cache");
  } else if (auto user = fetch_user_info()) {
    auth_log().info("Session restored (online) for: {}", user->email);
    return true;
  } else {
    auth_log().warn("fetch_user_info failed: {}, trying local cache", user.error().message());
    // A sign-out that came in meanwhile decides.
    definitive = logged_out_.load();
  }
  if (!definitive) {
    if (auto cached = TokenStore::load_user_info()) {
      std::lock_guard store(store_mutex_);
      // The cached user was loaded before store_mutex_ was taken, so the flag is read again under
      // the lock; a sign-out during the load then wins over the cached user.
      if (!logged_out_.load()) {
        auth_log().info("Session restored (offline/local) for: {}", cached->email);
        std::lock_guard lock(state_mutex_);
        state_.user = std::move(*cached);
        state_.logged_in = true;
        return true;
      }
    }
  }
  auth_log().warn("No cached user info available, session restore failed");
  // One start without the backend must not end a session the backend never refused.
  if (!logged_out_.load()) {
    auth_log().info("Keeping the stored sign-in for the next start");
    forget_for_this_run();
  }
  return false;
}

}  // namespace marlune::auth
