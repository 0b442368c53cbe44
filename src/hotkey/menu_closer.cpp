/*
 * Closes a window menu that the long-record gesture opened, by sending Escape from a thread of its
 * own. on_event() keeps the set of keys that are down and, at a gesture's first key, records how
 * many grabs had begun; arm() opens a watch of limited length. While it is open, loop() runs
 * check(), which acts on newer grabs only. The threads share state under mutex_ and release it for
 * calls to the display server.
 */
#include "hotkey/menu_closer.h"

#include <algorithm>
#include <utility>

#include "common/live_threads.h"
#include "common/log.h"

namespace marlune::hotkey {
namespace {

using log::hotkey_log;

}  // namespace

MenuCloser::MenuCloser(std::shared_ptr<platform::KeyboardGrab> grab, std::shared_ptr<platform::KeySynth> keys,
                       Clock& clock)
    : grab_(std::move(grab)),
      keys_(std::move(keys)),
      clock_(clock),
      thread_(start_thread("Menu closer", [this] { loop(); })) {}

MenuCloser::~MenuCloser() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void MenuCloser::arm() {
  if (!grab_ || !keys_) return;
  {
    std::lock_guard lock(mutex_);
    armed_at_ = clock_.now();
    until_ = armed_at_ + kWatch;
    escapes_ = 0;
    held_seen_ = false;
  }
  cv_.notify_all();
}

void MenuCloser::on_event(const platform::KeyEvent& e) {
  if (e.kind != platform::KeyEvent::Kind::Key) return;
  std::unique_lock lock(mutex_);
  if (e.pressed) {
    // Inside a watch the count stays as it is: refreshed then, it could include the menu's own
    // grab, and check() would ignore that menu.
    if (keys_down_.empty() && !until_ && grab_) {
      lock.unlock();
      const auto state = grab_->state();
      lock.lock();
      // As of the key's press at the server: a busy listener may hear of it only after a key
      // binding's grab that the next key took.
      if (state && keys_down_.empty() && !until_) began_before_ = state->began_before_keys;
    }
    keys_down_.insert(e.keysym);
  } else {
    keys_down_.erase(e.keysym);
    // The watch runs on for a while after the last key of the gesture.
    if (until_ && keys_down_.empty()) until_ = std::max(*until_, clock_.now() + kWatch);
  }
}

void MenuCloser::loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!until_) {
      cv_.wait(lock, [this] { return stopping_ || until_.has_value(); });
      continue;
    }
    const auto now = clock_.now();
    // Armed at 0 s with a key held until 3 s, the watch outlives its 2 s limit and the release
    // moves its end to 5 s. A key never released ends it at 10 s.
    if (now >= *until_ && (keys_down_.empty() || now >= armed_at_ + kLongest)) {
      until_.reset();
      continue;
    }
    lock.unlock();
    check();
    lock.lock();
    if (clock_.wait_until(lock, cv_, clock_.now() + kCheckEvery, [this] { return stopping_; })) return;
  }
}

void MenuCloser::check() {
  auto state = grab_->state();
  if (!state) {
    hotkey_log().warn("Keyboard grab check failed: {}", state.error());
    return;
  }
  std::unique_lock lock(mutex_);
  if (!state->held) {
    if (std::exchange(held_seen_, false)) hotkey_log().info("Long record: the keyboard is free again");
    return;
  }
  if (state->began <= began_before_) return;  // held since before the gesture
  held_seen_ = true;
  if (!keys_down_.empty() || escapes_ >= kMaxEscapes) return;
  // Counted before sending, so a failed Escape also uses up one of the four.
  ++escapes_;
  lock.unlock();
  hotkey_log().info("Long record: another client holds the keyboard (a window menu opened by the gesture), sending Escape");
  auto sent = keys_->send(platform::Key::Escape, platform::KeyAction::Press);
  if (sent) sent = keys_->send(platform::Key::Escape, platform::KeyAction::Release);
  if (!sent) hotkey_log().warn("Could not send Escape: {}", sent.error());
}

}  // namespace marlune::hotkey
