#pragma once

// Getting text into the window that was in front when a recording started: re-activate it,
// paste through the clipboard with a synthesized chord, and give the clipboard back. Also the
// copy of the current selection for command mode.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/clipboard.h"
#include "platform/key_synth.h"
#include "platform/keyboard_grab.h"
#include "platform/window_tracker.h"

namespace marlune::injection {

struct InjectionError {
  enum class Kind : std::uint8_t { Clipboard, Simulation };
  Kind kind;
  std::string detail;
  // "Clipboard error: {}" / "Simulation error: {}".
  std::string message() const;
};

struct Backends {
  std::shared_ptr<platform::WindowTracker> windows;
  std::shared_ptr<platform::KeySynth> keys;
  std::shared_ptr<platform::Clipboard> clipboard;
  // Asked before every chord; null: never asked.
  std::shared_ptr<platform::KeyboardGrab> keyboard;
};

// Start-up, before the first trigger. Replaces the backends and forgets the saved window.
void set_backends(Backends backends);

// Hotkey thread or command thread; one query of the display server. Remembers the active
// window; a failed query keeps the window saved before.
void save_foreground_window();

// Where a paste goes: at the cursor, or in place of the selection that command mode found.
enum class Placement : std::uint8_t { AtCursor, OverSelection };

// Worker thread, never the main thread (the main thread serves the clipboard while the target
// reads it). Blocks about 0.3 s plus the target's fetch of the text, at most 1 s for that. For
// the xterm family the text goes on PRIMARY too, pasted with Shift+Insert; both come back after.
// Fails, with the text left on the clipboard, when the window in front never asked for it.
Result<void, InjectionError> inject_text(std::string_view text, Placement placement = Placement::AtCursor);

// Hotkey thread. Copies the selection of the active window; blocks about 0.2 s plus two
// clipboard reads. Nothing when nothing new was selected or any step failed. A terminal of the
// xterm family gets no key: its selection is read from PRIMARY.
std::optional<std::string> try_copy_selection();

// Any thread. Releases held modifiers, then presses `chord` in order and releases it in
// reverse, 30 ms apart. Every key it pressed is released, also when a later event fails.
Result<void, InjectionError> send_key_combo(const std::vector<platform::Key>& chord);

}  // namespace marlune::injection
