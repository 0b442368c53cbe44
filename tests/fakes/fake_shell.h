/*
 * Keeps windows, monitors, listeners and posted work in memory behind one mutex. Window commands
 * go through one helper that logs the attempt, applies a scripted failure and only then changes
 * the stored window; the queries read the same map. Posted work, event handlers and menu clicks
 * are taken out under the lock and run after it is released, so they may call back into the shell.
 * Emitted events land in a list that a test can wait on; they do not reach the listeners, which
 * only fire() calls.
 */
#pragma once

// A whole Shell for tests of core code: records what was emitted and done, answers window and
// monitor queries from scripted values, and runs posted work when the test says so (or inline,
// with `set_run_posted_inline(true)`). Thread-safe; nothing here touches a display.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.h"

namespace marlune::testing {

class FakeShell final : public shell::Shell {
 public:
  struct Emitted {
    std::string event;
    std::string payload;  // the JSON text as sent, keys in the order they were written
    // Compares the dumped text, so the same keys written in another order make a different event.
    bool operator==(const Emitted&) const = default;
  };
  struct Window {
    bool visible = false;
    bool focused = false;
    bool ignore_cursor = false;
    double width = 0;
    double height = 0;
    // Changed by set_window_position() alone. Moving a window leaves `outer` as scripted, so a
    // test that needs both to agree sets both.
    double x = 0;
    double y = 0;
    // Scripted; window_outer_position answers it.
    shell::PhysicalPosition outer{};
    // When unset, current_monitor() falls back to the first scripted monitor.
    std::optional<shell::Monitor> monitor;
    // Decides in request_close() whether the window stays in the map.
    bool hides_on_close = false;
  };

  // Starts with the island hidden and the dashboard visible. No monitor is scripted, so monitor
  // queries succeed with an empty optional until set_monitors() is called.
  FakeShell() {
    Window island;
    island.width = 428;
    island.height = 200;
    windows_[std::string(shell::kIsland)] = island;
    Window dashboard;
    dashboard.visible = true;
    dashboard.width = 920;
    dashboard.height = 640;
    windows_[std::string(shell::kDashboard)] = dashboard;
  }

  // ---- Shell ----
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mu_);
    // Dumping here freezes the text, and ordered_json keeps the keys in insertion order.
    emitted_.push_back({std::string(event), payload.dump()});
    cv_.notify_all();
  }

  shell::Subscription listen(std::string_view event, std::function<void(const std::string&)> handler) override {
    std::lock_guard lock(mu_);
    // Ids count up from 1 and are not reused, so a late cleanup cannot remove a newer listener.
    const int id = next_listener_++;
    listeners_[id] = {std::string(event), std::move(handler)};
    // The cleanup captures this shell and locks mu_, so it must run while the shell is alive and
    // on a thread that does not hold the lock. fire() calls handlers unlocked, which lets a
    // handler run its own cleanup.
    return shell::Subscription([this, id] {
      std::lock_guard lock(mu_);
      listeners_.erase(id);
    });
  }

  void post(std::function<void()> fn) override {
    bool inline_run = false;
    {
      std::lock_guard lock(mu_);
      inline_run = run_posted_inline_;
      // Moved only when queued; the inline path below still needs fn.
      if (!inline_run) posted_.push_back(std::move(fn));
      cv_.notify_all();
    }
    // Runs unlocked, so the work can emit or post again. A nested inline post runs at once, before
    // the rest of the work that posted it.
    if (inline_run) fn();
  }

  // Runs on the calling thread, whichever that is, and ignores the timeout, so a caller never sees
  // the false of a main thread that did not answer.
  bool run_on_main(std::function<void()> fn, std::chrono::milliseconds) override {
    fn();
    return true;
  }

  bool has_window(std::string_view label) override {
    std::lock_guard lock(mu_);
    return windows_.count(std::string(label)) > 0;
  }
  Result<void, std::string> show_window(std::string_view label) override {
    return with_window(label, "show", [](Window& w) { w.visible = true; });
  }
  Result<void, std::string> hide_window(std::string_view label) override {
    return with_window(label, "hide", [](Window& w) {
      // Hiding also drops the focus, while showing a window does not give it any.
      w.visible = false;
      w.focused = false;
    });
  }
  Result<void, std::string> focus_window(std::string_view label) override {
    // Focus is not exclusive here: other windows keep their flag, and a hidden window stays
    // hidden.
    return with_window(label, "focus", [](Window& w) { w.focused = true; });
  }
  // Queries such as this one read the map directly: they are not listed in calls(), and the
  // message from fail_window_ops() does not reach them. Only an unknown label fails.
  Result<bool, std::string> is_window_visible(std::string_view label) override {
    std::lock_guard lock(mu_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return unexpected(missing(label));
    return it->second.visible;
  }
  Result<void, std::string> set_window_size(std::string_view label, double width, double height) override {
    return with_window(label, "set_size", [&](Window& w) {
      w.width = width;
      w.height = height;
    });
  }
  Result<void, std::string> set_window_position(std::string_view label, double x, double y) override {
    return with_window(label, "set_position", [&](Window& w) {
      w.x = x;
      w.y = y;
    });
  }
  Result<void, std::string> center_window(std::string_view label) override {
    // Leaves x and y alone; a test checks for "center" plus the label in calls().
    return with_window(label, "center", [](Window&) {});
  }
  Result<shell::PhysicalPosition, std::string> window_outer_position(std::string_view label) override {
    std::lock_guard lock(mu_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return unexpected(missing(label));
    return it->second.outer;
  }
  Result<void, std::string> set_ignore_cursor_events(std::string_view label, bool ignore) override {
    return with_window(label, "set_ignore_cursor_events", [&](Window& w) { w.ignore_cursor = ignore; });
  }

  Result<std::optional<shell::Monitor>, std::string> current_monitor(std::string_view label) override {
    std::lock_guard lock(mu_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return unexpected(missing(label));
    // The window's own monitor wins, then the first scripted one. With monitors A and B the answer
    // is A until set_window_monitor() names B. A known window with no monitor at all is a success
    // holding nullopt, not an error.
    if (it->second.monitor) return it->second.monitor;
    if (monitors_.empty()) return std::optional<shell::Monitor>{};
    return std::optional<shell::Monitor>(monitors_.front());
  }
  Result<std::optional<shell::Monitor>, std::string> primary_monitor() override {
    std::lock_guard lock(mu_);
    if (monitors_.empty()) return std::optional<shell::Monitor>{};
    return std::optional<shell::Monitor>(monitors_.front());
  }
  Result<std::vector<shell::Monitor>, std::string> available_monitors() override {
    std::lock_guard lock(mu_);
    return monitors_;
  }

  Result<void, std::string> open_url(std::string_view url) override {
    std::lock_guard lock(mu_);
    // Recorded before the scripted error is checked, so opened_urls() lists failed attempts too.
    opened_urls_.emplace_back(url);
    if (open_url_error_) return unexpected(*open_url_error_);
    return {};
  }

  void quit(int code) override {
    std::lock_guard lock(mu_);
    // Only stores the code; the test goes on running, and a second quit() overwrites the first.
    quit_code_ = code;
    cv_.notify_all();
  }

  Result<void, std::string> hide_on_close(std::string_view label) override {
    return with_window(label, "hide_on_close", [](Window& w) { w.hides_on_close = true; });
  }
  Result<void, std::string> set_menu_bar_icon(shell::MenuBarIcon icon) override {
    std::lock_guard lock(mu_);
    calls_.push_back("set_menu_bar_icon");
    // The attempt is already logged at this point, and a failure leaves the previously set icon in
    // place.
    if (menu_bar_error_) return unexpected(*menu_bar_error_);
    menu_bar_icon_ = std::move(icon);
    return {};
  }

  // ---- Scripting ----
  // A close request as the window manager sends it: hides when hide_on_close was asked for,
  // else the window goes away.
  void request_close(std::string_view label) {
    std::lock_guard lock(mu_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return;
    // After the erase, later operations on this label fail as "window not found". Neither branch
    // adds to calls(), which lists what the code under test asked for.
    if (it->second.hides_on_close) it->second.visible = false;
    else windows_.erase(it);
  }
  // A click on the menu-bar menu item `id`; false when no icon or no such item.
  bool click_menu_item(std::string_view id) {
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard lock(mu_);
      if (!menu_bar_icon_) return false;
      auto& items = menu_bar_icon_->items;
      if (std::none_of(items.begin(), items.end(), [&](const shell::MenuItem& i) { return i.id == id; })) return false;
      // Copied so that the handler can run unlocked and may even replace the icon it belongs to.
      // An item that exists still counts as clicked when the icon has no handler.
      handler = menu_bar_icon_->on_item;
    }
    if (handler) handler(std::string(id));
    return true;
  }
  void fail_menu_bar_icon(std::optional<std::string> message) {
    std::lock_guard lock(mu_);
    menu_bar_error_ = std::move(message);
  }
  // The first monitor is the primary one and the default current monitor of every window.
  void set_monitors(std::vector<shell::Monitor> monitors) {
    std::lock_guard lock(mu_);
    monitors_ = std::move(monitors);
  }
  void set_window_monitor(std::string_view label, std::optional<shell::Monitor> m) {
    std::lock_guard lock(mu_);
    // operator[] creates a missing window with default values, so scripting a monitor for a new
    // label also makes has_window() true for it.
    windows_[std::string(label)].monitor = std::move(m);
  }
  void set_outer_position(std::string_view label, shell::PhysicalPosition p) {
    std::lock_guard lock(mu_);
    // Creates the window when the label is new, as set_window_monitor() does.
    windows_[std::string(label)].outer = p;
  }
  void remove_window(std::string_view label) {
    std::lock_guard lock(mu_);
    windows_.erase(std::string(label));
  }
  // Every later window operation on any label fails with `message`; nullopt restores success.
  void fail_window_ops(std::optional<std::string> message) {
    std::lock_guard lock(mu_);
    window_error_ = std::move(message);
  }
  void fail_open_url(std::optional<std::string> message) {
    std::lock_guard lock(mu_);
    open_url_error_ = std::move(message);
  }
  void set_run_posted_inline(bool on) {
    std::lock_guard lock(mu_);
    // Switching this on does not run what is already queued; that still waits for run_posted().
    run_posted_inline_ = on;
  }

  // Delivers an application event to native listeners, as the shell does for
  // "deep-link://new-url"; runs the handlers on the calling thread.
  void fire(std::string_view event, const std::string& payload) {
    std::vector<std::function<void(const std::string&)>> handlers;
    {
      std::lock_guard lock(mu_);
      // The map is ordered by id, so handlers are called in the order they were registered.
      for (auto& [id, l] : listeners_)
        if (l.first == event) handlers.push_back(l.second);
    }
    // Works on copies, so a handler may add or remove listeners. Such changes count from the next
    // fire(): a handler removed by an earlier one in this round is still called.
    for (auto& h : handlers) h(payload);
  }

  // Runs queued posts, including those they queue, on the calling thread; returns how many ran.
  int run_posted() {
    int n = 0;
    for (;;) {
      std::function<void()> fn;
      {
        // The lock is taken anew for each item and released before fn() runs, so the work can post
        // more. With one queued post that queues two others, the loop runs all three and returns
        // 3. Work that keeps posting itself keeps the loop going.
        std::lock_guard lock(mu_);
        if (posted_.empty()) return n;
        fn = std::move(posted_.front());
        posted_.pop_front();
      }
      fn();
      ++n;
    }
  }

  // ---- Inspection ----
  std::vector<Emitted> emitted() const {
    std::lock_guard lock(mu_);
    return emitted_;
  }
  std::vector<std::string> emitted_names() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (const auto& e : emitted_) names.push_back(e.event);
    return names;
  }
  void clear_emitted() {
    std::lock_guard lock(mu_);
    emitted_.clear();
  }
  // Waits (real time, at most `timeout`) until `event` has been emitted `count` times.
  bool wait_for_emit(std::string_view event, std::chrono::milliseconds timeout, size_t count = 1) {
    std::unique_lock lock(mu_);
    // Counts everything since the last clear_emitted(), including events sent before the wait
    // began: with two already there, a count of 2 returns at once. post() and quit() also notify
    // cv_, which merely checks the count again.
    return cv_.wait_for(lock, timeout, [&] {
      return static_cast<size_t>(std::count_if(emitted_.begin(), emitted_.end(),
                                               [&](const Emitted& e) { return e.event == event; })) >= count;
    });
  }
  // Window operations in order, as "show island", "set_size island", ...
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  Window window(std::string_view label) const {
    std::lock_guard lock(mu_);
    auto it = windows_.find(std::string(label));
    // A missing window reads as a default one, hidden and of zero size; has_window() tells the two
    // apart.
    return it == windows_.end() ? Window{} : it->second;
  }
  std::vector<std::string> opened_urls() const {
    std::lock_guard lock(mu_);
    return opened_urls_;
  }
  // The icon as last set: tooltip and items.
  std::optional<shell::MenuBarIcon> menu_bar_icon() const {
    std::lock_guard lock(mu_);
    return menu_bar_icon_;
  }
  std::optional<int> quit_code() const {
    std::lock_guard lock(mu_);
    return quit_code_;
  }
  size_t posted_count() const {
    std::lock_guard lock(mu_);
    return posted_.size();
  }
  // Lets a test check that a subscription was taken and later released.
  size_t listener_count(std::string_view event) const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(
        std::count_if(listeners_.begin(), listeners_.end(), [&](const auto& l) { return l.second.first == event; }));
  }

 private:
  static std::string missing(std::string_view label) { return "window not found: " + std::string(label); }

  template <class F>
  Result<void, std::string> with_window(std::string_view label, std::string_view op, F&& f) {
    // The order is log, scripted failure, lookup, change. After fail_window_ops("x"),
    // show_window("island") adds "show island" to calls(), returns "x" and leaves the window
    // hidden. An unknown label is logged as well. f runs under mu_, so it may touch only the
    // window it is given.
    std::lock_guard lock(mu_);
    calls_.push_back(std::string(op) + " " + std::string(label));
    if (window_error_) return unexpected(*window_error_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return unexpected(missing(label));
    f(it->second);
    return {};
  }

  // Guards all the fields below. It is not recursive, so code that holds it must not call another
  // locking method or a callback from outside.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Emitted> emitted_;
  std::map<std::string, Window, std::less<>> windows_;
  std::vector<shell::Monitor> monitors_;
  std::vector<std::string> calls_;
  std::vector<std::string> opened_urls_;
  // Taken from the front, so posts run in the order they were queued.
  std::deque<std::function<void()>> posted_;
  std::map<int, std::pair<std::string, std::function<void(const std::string&)>>> listeners_;
  int next_listener_ = 1;
  bool run_posted_inline_ = false;
  std::optional<std::string> window_error_;
  std::optional<std::string> open_url_error_;
  std::optional<int> quit_code_;
  std::optional<shell::MenuBarIcon> menu_bar_icon_;
  std::optional<std::string> menu_bar_error_;
};

}  // namespace marlune::testing
