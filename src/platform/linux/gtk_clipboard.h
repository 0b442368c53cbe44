#pragma once

// The CLIPBOARD and PRIMARY selections through GTK. GTK objects live on the main thread: every operation is
// handed to it through `post`, and callers wait for the answer with a time-out, so a frozen
// owner or a busy main loop never blocks them for long.

#include <chrono>
#include <functional>
#include <memory>

#include "platform/clipboard.h"

namespace marlune::platform::linux {

class GtkClipboard final : public Clipboard {
 public:
  // Queues a function on the GTK main thread (the shell's post, or a GLib main context).
  using Post = std::function<void(std::function<void()>)>;

  // Any thread. GTK must be initialised before the first operation runs.
  static std::shared_ptr<GtkClipboard> create(Post post,
                                              std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
  ~GtkClipboard() override;
  GtkClipboard(const GtkClipboard&) = delete;
  GtkClipboard& operator=(const GtkClipboard&) = delete;

  // Not on the main thread: the answer comes through the main loop.
  Result<std::optional<std::string>, std::string> read_text(Selection which) override;
  // On the main thread it runs inline.
  Result<void, std::string> set_text(Selection which, const std::string& text) override;
  // Requests are seen by an X event filter on the main thread, installed by the first set_text.
  void count_fetches_by(Selection which, WindowHandle target) override;
  std::uint64_t fetch_count(Selection which) override;
  bool owns(Selection which) override;
  FetchWait wait_for_fetch(Selection which, std::uint64_t seen, std::chrono::milliseconds timeout) override;
  // On a connection of its own to $DISPLAY; the X-Resource extension names the clients.
  Result<bool, std::string> owned_by_client_of(Selection which, WindowHandle window) override;

  // Shared with GTK's callbacks, which may outlive this object.
  struct State;

 private:
  GtkClipboard(Post post, std::chrono::milliseconds timeout);
  Post post_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<State> state_;
};

}  // namespace marlune::platform::linux
