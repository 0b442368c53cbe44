#pragma once

// The desktop's text clipboard.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"

namespace marlune::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Any thread but the one that serves the clipboard; waits at most the clipboard's time-out.
  // No value: the clipboard holds no text. Fails when the owner does not answer in time.
  virtual Result<std::optional<std::string>, std::string> read_text() = 0;
  // Any thread; waits at most the clipboard's time-out for the thread that serves it.
  virtual Result<void, std::string> set_text(const std::string& text) = 0;
  // Any thread. How many times other programs have fetched the text of the latest set_text.
  virtual std::uint64_t fetch_count() = 0;
  // Any thread; waits until fetch_count() exceeds `seen`, at most `timeout`. True when it did.
  virtual bool wait_for_fetch(std::uint64_t seen, std::chrono::milliseconds timeout) = 0;
};

}  // namespace marlune::platform
