#pragma once

// Private to the GTK shell's .cpp files.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/log.h"
#include "shell/bridge.h"
#include "shell/glib_source.h"
#include "shell/gtk_shell.h"

namespace marlune::shell {

spdlog::logger& shell_log();
// Main thread (gtk_windows.cpp).
std::string not_found(std::string_view label);
Monitor monitor_info(GdkMonitor* m, int index);
// The window icon every window gets, from the embedded image (gtk_tray.cpp).
void set_default_window_icon();

template <class T>
struct GObjectUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct ShellWindow {
  WindowConfig config;
  GtkWidget* window = nullptr;  // owned by GTK; destroyed with the shell
  WebKitWebView* view = nullptr;
  GObjectPtr<WebKitUserContentManager> content;
  std::string url;  // the page the native side loaded
  bool hides_on_close = false;
  std::optional<PhysicalPosition> last_position;
  OwnedSource drag_watch;  // waits for the end of a drag the page started
  // The page's start_dragging calls, answered when the drag has ended.
  std::vector<std::function<void(CommandReply)>> drag_replies;
  // With config.events_wait_for_page: whether the current document listens yet, and what
  // waits for it meanwhile, oldest first.
  struct HeldEvent {
    std::string event;
    std::string payload_json;
    std::optional<std::string> about;
  };
  bool page_listening = false;
  std::deque<HeldEvent> held;
  // A hidden window's page loads a second after a shown window's page listens (its app has
  // started), so that its scripts do not hold back the shown page's first view in their one web
  // process; at once when its window is shown before.
  bool load_waits = false;
};

struct GtkShell::Impl {
  GtkShellOptions options;
  const AssetTable* assets = nullptr;
  std::thread::id main_thread;
  GMainLoop* loop = nullptr;
  int exit_code = 0;
  GObjectPtr<WebKitWebContext> context;
  CommandHandler* handler = nullptr;
  // Page commands that came before run() had its handler, answered in order once it has.
  struct EarlyCall {
    std::string label, command;
    nlohmann::json args;
    std::function<void(CommandReply)> reply;
  };
  std::vector<EarlyCall> early_calls;
  ListenerRegistry listeners;
  // Carried by the bridge script of every top frame, checked on every page message.
  const std::string bridge_secret = new_bridge_secret();

  // Main thread only.
  std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows;
  std::vector<std::string> window_order;

  // Native listeners of application events.
  std::mutex native_mu;
  std::map<long long, std::pair<std::string, std::function<void(const std::string&)>>> native_listeners;
  long long next_native = 1;
  std::vector<std::string> pending_deep_links;

  // Menu-bar icon (main thread).
  struct Tray;
  std::unique_ptr<Tray, void (*)(Tray*)> tray{nullptr, nullptr};

  // A flag the closures posted to the loop check, so none outlives the shell.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  // Set once run()'s loop has ended: nothing posted then would ever run, so posts are dropped
  // and the waits for the main thread end at once. The waits share its lock and signal.
  struct LoopEnd {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    // Posted and not yet run (each holds a reference): destroyed once the loop has ended, so that
    // whoever waits on one learns at once that it will never run.
    std::set<GSource*> queued;
  };
  std::shared_ptr<LoopEnd> loop_end = std::make_shared<LoopEnd>();
  void set_loop_ended(bool ended) {
    {
      std::lock_guard lock(loop_end->mu);
      loop_end->ended = ended;
    }
    loop_end->cv.notify_all();
  }

  bool on_main() const { return std::this_thread::get_id() == main_thread; }
  // Main thread, once the loop has ended: what was posted and never ran goes now.
  void drop_queued_posts();
  ShellWindow* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // The dashboard under automation: WebKit drives it in a web process of its own.
  bool automated(const WindowConfig& config) const { return options.automation && config.label == kDashboard; }

  // gtk_pages.cpp
  void register_page_scheme();
  Result<void, std::string> create_window(const WindowConfig& config, WebKitWebView* related, bool load_waits);
  // Loads the pages that wait for the shown ones; main thread.
  void load_waiting_pages();
  // Replaces the wait of the hidden windows' pages.
  void load_waiting_pages_after(guint ms);
  OwnedSource waiting_pages_deadline;
  bool windows_opened = false;
  bool windows_ok = false;
  void deliver(std::string_view event, const std::string& payload_json, std::optional<std::string_view> about,
               std::optional<std::string_view> only_window);
  void deliver_to(ShellWindow& w, std::string_view event, const std::string& payload_json,
                  std::optional<std::string_view> about);
  // The page of `w` listens now: what was held for it follows, in order.
  void page_listens(ShellWindow& w);
  void fire_native(std::string_view event, const std::string& payload_text);
  // Tells the window's page that it moved, when it did since the last look.
  void note_position(ShellWindow& w);

  // gtk_ops.cpp: a shell operation called by a page; main thread. Nothing when `later` will
  // answer it.
  std::optional<CommandReply> page_operation(ShellWindow& caller, const PageRequest& request,
                                             std::function<void(CommandReply)> later);

  // gtk_shell.cpp: window operations on the main thread.
  Result<void, std::string> do_show(std::string_view label);
  Result<void, std::string> do_hide(std::string_view label);
  Result<void, std::string> do_focus(std::string_view label);
  Result<void, std::string> do_set_size(std::string_view label, double w, double h);
  Result<void, std::string> do_set_position(std::string_view label, double x, double y);
  Result<void, std::string> do_center(std::string_view label);
  Result<PhysicalPosition, std::string> do_outer_position(std::string_view label);
  Result<void, std::string> do_start_dragging(std::string_view label);
  // `grip`: where the pointer holds a window that no window manager moves (the island), which
  // then follows the pointer from here.
  void watch_drag_end(ShellWindow& w, GdkDevice* pointer, std::optional<GdkPoint> grip = std::nullopt);
  Result<void, std::string> do_set_always_on_top(std::string_view label, bool on);
  void request_close(ShellWindow& w);
  Result<std::optional<Monitor>, std::string> do_current_monitor(std::string_view label);
  std::vector<Monitor> monitors();
  Result<void, std::string> do_open_url(std::string_view url);

  // gtk_tray.cpp
  Result<void, std::string> do_set_menu_bar_icon(MenuBarIcon icon);
  bool do_activate_menu_item(std::string_view id);
};

// Runs `fn` on the main thread and returns its result: inline when already there, else posted
// with a 2 s wait.
template <class T>
Result<T, std::string> on_main_thread(GtkShell& shell, GtkShell::Impl& impl, std::function<Result<T, std::string>()> fn) {
  if (impl.on_main()) return fn();
  auto result = std::make_shared<std::optional<Result<T, std::string>>>();
  auto mu = std::make_shared<std::mutex>();
  const bool done = shell.run_on_main(
      [fn = std::move(fn), result, mu] {
        auto r = fn();
        std::lock_guard lock(*mu);
        *result = std::move(r);
      },
      std::chrono::milliseconds(2000));
  std::lock_guard lock(*mu);
  if (!done || !result->has_value()) return unexpected(std::string("the main thread did not answer in time"));
  return std::move(**result);
}

}  // namespace marlune::shell
