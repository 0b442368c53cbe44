#include "injection/injection.h"

#include <algorithm>
#include <array>
#include <span>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "common/utf8.h"
#include "context/terminals.h"

namespace marlune::injection {
namespace {

using namespace std::chrono_literals;
using platform::Key;
using platform::KeyAction;
using platform::Selection;

constexpr auto kAfterActivate = 150ms;
constexpr auto kBeforePaste = 50ms;
constexpr auto kBetweenKeys = 30ms;
constexpr auto kAfterCopy = 80ms;
// The target fetches the pasted text some time after the chord (160 ms is usual; a browser on a
// loaded machine took over a second); until then the clipboard must keep it. A target that has
// not fetched by then did not take the paste.
constexpr auto kFetchDeadline = 3000ms;
// After another program took the selection over, the target's request goes there, out of sight:
// the backup waits as long as a fetch usually takes at most.
constexpr auto kAfterLoss = 1000ms;
// Some programs ask for the text in more than one format, one request after the other.
constexpr auto kAfterFetch = 100ms;

spdlog::logger& injection_log() { return log::get("marlune_lib::injection"); }

struct SavedWindow {
  platform::WindowHandle handle = 0;
  std::string app_name;
  std::string executable;
};

struct State {
  std::mutex mutex;
  Backends backends;
  std::optional<SavedWindow> saved;
};

State& state() {
  static State s;
  return s;
}

Backends current_backends() {
  std::lock_guard lock(state().mutex);
  return state().backends;
}

constexpr std::array kCtrlV = {Key::ControlLeft, Key::V};
constexpr std::array kCtrlC = {Key::ControlLeft, Key::C};

struct Front {
  platform::WindowHandle handle = 0;  // 0: not known
  std::string app;
  context::PasteKeys keys;
  bool terminal = false;  // what it is pasted goes to a program that may run each line
};

// Whatever window is active now, with its keys; the saved window stands in when the display
// cannot say. Terminal emulators and a few editors have keys of their own.
Front front_window(const Backends& b, const std::optional<SavedWindow>& saved) {
  Front f;
  f.app = saved ? saved->app_name : std::string();
  std::string executable = saved ? saved->executable : std::string();
  if (b.windows)
    if (auto w = b.windows->active_window(); w && w->handle != 0) {
      f.handle = w->handle;
      f.app = std::move(w->app_name);
      executable = std::move(w->executable);
    }
  if (auto terminal = context::find_terminal(f.app, executable)) {
    f.keys = terminal->keys;
    f.terminal = terminal->is_terminal;
  } else {
    f.keys = {kCtrlV, Selection::Clipboard, kCtrlC};
  }
  return f;
}

// What may be pasted: no control character but tab and line feed, and into a terminal no line
// break at all, since a shell without bracketed paste runs every line it gets at once.
std::string fit_to_paste(std::string_view text, bool terminal) {
  auto cleaned = utf8::without_controls(text);
  if (terminal) {
    while (!cleaned.text.empty() && cleaned.text.back() == '\n') {
      cleaned.text.pop_back();
      ++cleaned.removed;
    }
    std::replace(cleaned.text.begin(), cleaned.text.end(), '\n', ' ');
  }
  if (cleaned.removed > 0)
    injection_log().info("Removed {} control characters or line breaks from the text to paste", cleaned.removed);
  return std::move(cleaned.text);
}

std::vector<Key> chord(std::span<const Key> keys) { return {keys.begin(), keys.end()}; }

std::optional<std::string> read_backup(platform::Clipboard& clipboard, Selection which) {
  if (auto r = clipboard.read_text(which)) return std::move(*r);
  return std::nullopt;
}

void restore(platform::Clipboard& clipboard, Selection which, const std::optional<std::string>& backup) {
  if (backup) (void)clipboard.set_text(which, *backup);
}

// A menu, a screen locker or any other grab would take the chord instead of the window in
// front; a check that cannot run leaves the chord to go.
bool keyboard_held(const Backends& b) {
  if (!b.keyboard) return false;
  auto held = b.keyboard->held_by_another_client();
  if (!held) injection_log().warn("Could not check whether the keyboard is free: {}", held.error());
  return held && *held;
}

}  // namespace

std::string InjectionError::message() const {
  if (kind == Kind::Clipboard) return fmt::format("Clipboard error: {}", detail);
  return fmt::format("Simulation error: {}", detail);
}

void set_backends(Backends backends) {
  std::lock_guard lock(state().mutex);
  state().backends = std::move(backends);
  state().saved.reset();
}

void save_foreground_window() {
  auto b = current_backends();
  if (!b.windows) {
    injection_log().warn("Failed to read the active window: {}", "no window tracker");
    return;
  }
  auto w = b.windows->active_window();
  if (!w) {
    injection_log().warn("Failed to read the active window: {}", w.error());
    return;
  }
  injection_log().info("Saved foreground app bundle id: {}", w->app_name);
  std::lock_guard lock(state().mutex);
  state().saved = SavedWindow{w->handle, std::move(w->app_name), std::move(w->executable)};
}

Result<void, InjectionError> send_key_combo(const std::vector<Key>& chord) {
  auto keys = current_backends().keys;
  if (!keys) return unexpected(InjectionError{InjectionError::Kind::Simulation, "no key synthesizer"});
  // One chord at a time: another chord's modifier release would break this one apart (a paste
  // worker and a command-mode copy may both be sending).
  static std::mutex chord_mutex;
  std::lock_guard chord_lock(chord_mutex);
  // A chord while the trigger key is still down would arrive as Ctrl+Alt+V and paste nothing.
  if (auto released = keys->release_held_modifiers(); !released)
    injection_log().warn("Could not release held modifiers: {}", released.error());
  else if (!released->empty())
    injection_log().debug("Released held modifiers: {}", fmt::join(*released, ", "));

  auto fail = [](Key key, KeyAction action, const std::string& error) {
    return InjectionError{InjectionError::Kind::Simulation,
                          fmt::format("{} {}: {}", action == KeyAction::Press ? "press" : "release",
                                      platform::key_name(key), error)};
  };
  std::vector<Key> pressed;
  std::optional<InjectionError> error;
  const std::size_t events = chord.size() * 2;
  std::size_t sent = 0;
  auto pause = [&] {
    if (++sent < events) std::this_thread::sleep_for(kBetweenKeys);
  };
  for (Key key : chord) {
    if (auto r = keys->send(key, KeyAction::Press); !r) {
      error = fail(key, KeyAction::Press, r.error());
      break;
    }
    pressed.push_back(key);
    pause();
  }
  // Everything pressed comes up again, whatever failed before: a modifier left down would
  // turn the user's next keys into shortcuts.
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) {
    if (auto r = keys->send(*it, KeyAction::Release); !r && !error) error = fail(*it, KeyAction::Release, r.error());
    if (!error) pause();
  }
  if (error) return unexpected(std::move(*error));
  return {};
}

Result<void, InjectionError> inject_text(std::string_view raw_text, Placement placement) {
  const auto b = current_backends();
  std::optional<SavedWindow> saved;
  {
    std::lock_guard lock(state().mutex);
    saved = state().saved;
  }
  if (saved) {
    injection_log().info("Restoring foreground app: {}", saved->app_name);
    // A window that is gone or a refusing window manager leaves the paste to the active window.
    if (b.windows) (void)b.windows->activate(saved->handle);
    std::this_thread::sleep_for(kAfterActivate);
  } else {
    injection_log().warn("No saved bundle id to restore");
  }
  if (!b.clipboard) return unexpected(InjectionError{InjectionError::Kind::Clipboard, "no clipboard"});
  auto& clipboard = *b.clipboard;
  const auto front = front_window(b, saved);
  const auto& keys = front.keys;
  const std::string text = fit_to_paste(raw_text, front.terminal);
  // The xterm family pastes PRIMARY; the text goes on CLIPBOARD too, where a failed paste leaves
  // it for the user.
  const bool primary_too = keys.paste_from == Selection::Primary;

  const auto backup = read_backup(clipboard, Selection::Clipboard);
  if (backup)
    injection_log().debug("Clipboard backup: Some({})", backup->size());
  else
    injection_log().debug("Clipboard backup: None");
  const auto primary_backup = primary_too ? read_backup(clipboard, Selection::Primary) : std::nullopt;
  const auto restore_both = [&] {
    restore(clipboard, Selection::Clipboard, backup);
    if (primary_too) restore(clipboard, Selection::Primary, primary_backup);
  };

  std::vector<Selection> selections = {Selection::Clipboard};
  if (primary_too) selections.push_back(Selection::Primary);
  for (auto which : selections) {
    if (auto r = clipboard.set_text(which, text); !r) {
      // A write that timed out on a busy main loop still lands later; the backup queued behind
      // it keeps the user's text from being replaced for good.
      restore_both();
      return unexpected(InjectionError{InjectionError::Kind::Clipboard, r.error()});
    }
  }
  std::this_thread::sleep_for(kBeforePaste);

  // A paste that does not happen leaves the text on CLIPBOARD for the user, and PRIMARY as it was.
  const auto restore_primary = [&] {
    if (primary_too) restore(clipboard, Selection::Primary, primary_backup);
  };
  if (keyboard_held(b)) {
    injection_log().warn("Not pasting: another client holds the keyboard (a menu, a screen locker or another "
                         "grab); the text stays on the clipboard");
    restore_primary();
    return unexpected(InjectionError{InjectionError::Kind::Simulation, "the keyboard is held by another client"});
  }
  // A region the paste would insert beside goes first, and only when there is one: without a
  // selection the key would delete a character.
  if (placement == Placement::OverSelection && !keys.delete_selection.empty()) {
    injection_log().debug("Deleting the selection before the paste");
    if (auto r = send_key_combo(chord(keys.delete_selection)); !r) return unexpected(r.error());
  }

  // Only the target application's request for the text is the paste; a clipboard manager asks
  // for every new text, often after the chord.
  clipboard.count_fetches_by(keys.paste_from, front.handle);
  const bool lost_before = !clipboard.owns(keys.paste_from);
  const auto seen = clipboard.fetch_count(keys.paste_from);
  const auto chord_start = std::chrono::steady_clock::now();
  if (auto r = send_key_combo(chord(keys.paste_chord)); !r) {
    restore_primary();
    return unexpected(r.error());
  }

  const auto deadline = chord_start + kFetchDeadline;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  switch (clipboard.wait_for_fetch(keys.paste_from, seen, std::max(left(), 0ms))) {
    case platform::FetchWait::Fetched:
      injection_log().debug("{} asked for the text", front.app);
      std::this_thread::sleep_for(std::clamp(left(), 0ms, std::chrono::milliseconds(kAfterFetch)));
      break;
    case platform::FetchWait::Lost:
      // The application's request goes to the new owner, which has the text: the paste counts,
      // and the backup waits as long as a fetch could take.
      injection_log().info(
          "Another program (a clipboard manager) took the selection over {} the paste chord; whether {} took "
          "the text cannot be seen, so the paste counts as done",
          lost_before ? "before" : "after", front.app);
      std::this_thread::sleep_for(std::clamp(left(), 0ms, std::chrono::milliseconds(kAfterLoss)));
      break;
    case platform::FetchWait::TimedOut:
      injection_log().warn("Not pasted: {} did not ask for the text within {} ms of the paste chord; the text stays "
                           "on the clipboard",
                           front.app.empty() ? std::string("the window in front") : front.app,
                           kFetchDeadline.count());
      return unexpected(InjectionError{InjectionError::Kind::Simulation, "the window in front did not take the paste"});
  }
  restore_both();

  injection_log().info("Text injected successfully: {} chars", utf8::char_count(text));
  return {};
}

std::optional<std::string> try_copy_selection() {
  const auto b = current_backends();
  if (!b.clipboard || !b.keys) return std::nullopt;
  std::optional<SavedWindow> saved;
  {
    std::lock_guard lock(state().mutex);
    saved = state().saved;
  }
  const auto keys = front_window(b, saved).keys;
  const auto text_in = [&](Selection which) -> std::optional<std::string> {
    if (auto r = b.clipboard->read_text(which); r && *r && !utf8::trim(**r).empty()) return std::move(**r);
    return std::nullopt;
  };
  // A terminal without a copy key holds its selection on PRIMARY; any key sent to it would reach
  // the program running there (Ctrl+C interrupts it).
  if (keys.copy_chord.empty()) {
    // PRIMARY holds the latest selection of any program (an old one, a password): only the
    // terminal's own is its selection.
    const auto own = b.clipboard->owned_by_client_of(Selection::Primary, saved ? saved->handle : 0);
    if (!own) {
      injection_log().info("No selection: could not tell who holds PRIMARY ({})", own.error());
      return std::nullopt;
    }
    if (!*own) {
      injection_log().info("No selection: PRIMARY is not held by the terminal in front");
      return std::nullopt;
    }
    injection_log().debug("Reading the selection from PRIMARY");
    return text_in(Selection::Primary);
  }

  if (keyboard_held(b)) {
    injection_log().warn("Not copying the selection: another client holds the keyboard (a menu, a screen locker "
                         "or another grab)");
    return std::nullopt;
  }
  const auto old_text = read_backup(*b.clipboard, Selection::Clipboard);
  auto copied = send_key_combo(chord(keys.copy_chord));
  std::this_thread::sleep_for(kAfterCopy);
  if (!copied) return std::nullopt;

  auto new_text = text_in(Selection::Clipboard);
  if (!old_text) return new_text;

  (void)b.clipboard->set_text(Selection::Clipboard, *old_text);
  if (!new_text || utf8::trim(*new_text) == utf8::trim(*old_text)) return std::nullopt;
  return new_text;
}

}  // namespace marlune::injection
