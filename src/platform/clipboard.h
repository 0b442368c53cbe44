#pragma once

// The desktop's text selections: CLIPBOARD, which Ctrl+C and Ctrl+V use, and PRIMARY, which holds
// the latest selected text and which the xterm family pastes.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "platform/window_tracker.h"

namespace marlune::platform {

enum class Selection : std::uint8_t { Clipboard, Primary };

// How a wait for the paste's fetch ended.
enum class FetchWait : std::uint8_t {
  Fetched,   // a client of the target window asked for the text
  Lost,      // another program took the selection over: who asks for it now cannot be seen
  TimedOut,  // neither
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Any thread but the one that serves the clipboard; waits at most the clipboard's time-out.
  // No value: the selection holds no text. Fails when the owner does not answer in time.
  virtual Result<std::optional<std::string>, std::string> read_text(Selection which) = 0;
  // Any thread; waits at most the clipboard's time-out for the thread that serves it.
  virtual Result<void, std::string> set_text(Selection which, const std::string& text) = 0;
  // Any thread. From now on only fetches by the application of `target` (the same display
  // client or the same process) count on that selection; a clipboard manager's never do.
  // 0: every other program's fetch counts.
  virtual void count_fetches_by(Selection which, WindowHandle target) = 0;
  // Any thread. How many counted fetches the text of the latest set_text on that selection had.
  virtual std::uint64_t fetch_count(Selection which) = 0;
  // Any thread. Whether the text of the latest set_text still holds that selection.
  virtual bool owns(Selection which) = 0;
  // Any thread; waits until fetch_count(which) exceeds `seen` or the selection is lost, at most
  // `timeout`.
  virtual FetchWait wait_for_fetch(Selection which, std::uint64_t seen, std::chrono::milliseconds timeout) = 0;
  // Any thread; one round trip to the display server. True when the window that owns `which`
  // belongs to the same client (program) as `window`; false when no one owns it.
  virtual Result<bool, std::string> owned_by_client_of(Selection which, WindowHandle window) = 0;
};

}  // namespace marlune::platform
