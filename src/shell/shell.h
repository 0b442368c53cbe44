#pragma once

// The web-view application shell as core code sees it. No GTK here: the GTK implementation
// lives in gtk_shell.cpp, tests use tests/fakes/fake_shell.h.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace marlune::shell {

inline constexpr std::string_view kDashboard = "dashboard";
inline constexpr std::string_view kIsland = "island";

// A monitor in physical pixels of the global desktop space, and its scale factor.
struct Monitor {
  std::string name;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

struct PhysicalPosition {
  int x = 0;
  int y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

// The menu-bar icon: its tooltip and menu; an item with an empty id is a separator.
struct MenuItem {
  std::string id;
  std::string text;
};
struct MenuBarIcon {
  std::string tooltip;
  std::vector<MenuItem> items;
  // Main thread, once per click of an item, with its id.
  std::function<void(const std::string& id)> on_item;
};

// What a page command gets back: a JSON value (records keep their field order), or the message
// the page shows.
using CommandReply = Result<nlohmann::ordered_json, std::string>;

// Answers commands from the pages. The shell calls it on the main thread; `reply` may be
// called later from any thread, exactly once.
class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  virtual void invoke(std::string_view window_label, const std::string& command, const nlohmann::json& args,
                      std::function<void(CommandReply)> reply) = 0;
};

// A registration that ends when dropped.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& o) noexcept : cancel_(std::move(o.cancel_)) { o.cancel_ = nullptr; }
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      reset();
      cancel_ = std::move(o.cancel_);
      o.cancel_ = nullptr;
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }
  void reset() {
    if (cancel_) cancel_();
    cancel_ = nullptr;
  }

 private:
  std::function<void()> cancel_;
};

// Window operations take a label ("dashboard", "island"). Unless a line says otherwise they may
// be called from any thread: off the main thread they are handed to it and wait at most 2 s.
class Shell {
 public:
  virtual ~Shell() = default;

  // Any thread; never waits. Delivers `event` with `payload` (null: no payload) to every
  // window whose page listens to it.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // Native listeners of application events ("deep-link://new-url"); payload is JSON text.
  [[nodiscard]] virtual Subscription listen(std::string_view event,
                                            std::function<void(const std::string& payload)> handler) = 0;

  // Any thread; queues `fn` on the main thread, always after the current call returns. Dropped
  // once the main loop has ended.
  virtual void post(std::function<void()> fn) = 0;
  // Any thread; runs `fn` inline on the main thread, else posts it and waits at most `timeout`.
  // False when it timed out (fn may still run later), at once when the main loop has ended.
  virtual bool run_on_main(std::function<void()> fn, std::chrono::milliseconds timeout) = 0;

  virtual bool has_window(std::string_view label) = 0;
  virtual Result<void, std::string> show_window(std::string_view label) = 0;
  virtual Result<void, std::string> hide_window(std::string_view label) = 0;
  virtual Result<void, std::string> focus_window(std::string_view label) = 0;
  virtual Result<bool, std::string> is_window_visible(std::string_view label) = 0;
  // Logical pixels.
  virtual Result<void, std::string> set_window_size(std::string_view label, double width, double height) = 0;
  virtual Result<void, std::string> set_window_position(std::string_view label, double x, double y) = 0;
  virtual Result<void, std::string> center_window(std::string_view label) = 0;
  // The outer position in physical pixels.
  virtual Result<PhysicalPosition, std::string> window_outer_position(std::string_view label) = 0;
  virtual Result<void, std::string> set_ignore_cursor_events(std::string_view label, bool ignore) = 0;

  virtual Result<std::optional<Monitor>, std::string> current_monitor(std::string_view label) = 0;
  virtual Result<std::optional<Monitor>, std::string> primary_monitor() = 0;
  virtual Result<std::vector<Monitor>, std::string> available_monitors() = 0;

  // Opens a URL or folder with the desktop's default handler (never through a shell).
  virtual Result<void, std::string> open_url(std::string_view url) = 0;
  // Ends the main loop; run() then returns `code`.
  virtual void quit(int code) = 0;

  // From now on a close request of window `label` hides it instead.
  virtual Result<void, std::string> hide_on_close(std::string_view label) = 0;
  // Shows the program's icon in the menu bar (system tray) with this menu; replaces an earlier one.
  virtual Result<void, std::string> set_menu_bar_icon(MenuBarIcon icon) = 0;
};

}  // namespace marlune::shell
