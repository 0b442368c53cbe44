#pragma once

// The Shell on GTK 3 + WebKitGTK 4.1 (X11 backend): the windows of the configuration, each
// showing an embedded page under its own secure scheme, the page bridge, the menu-bar icon and
// the WebDriver automation mode.
//
// Start-up, in order (all on the main thread):
//   auto withheld = prepare_web_process_environment();   // first thing in run()
//   acquire_main_context();
//   auto instance = claim_single_instance(argv);         // single_instance.h; Forwarded: exit 0
//                                                        // (skip it when automation_requested(argv))
//   GtkShellOptions o; o.launch_args = argv; o.automation = automation_requested(argv);
//   auto shell = GtkShell::create(std::move(o));         // initialises GTK; fails without a display
//   shell->open_windows();                               // optional: the pages start loading
//   shell->serve_while([&] { ... });                     // optional: the rest of the start-up,
//                                                        // while the pages load and paint
//   return shell->run(handler, setup, instance.get(), on_second_launch);  // the code given to quit()
// The setup step typically calls hide_on_close("dashboard") and install_menu_bar_icon(shell)
// (dashboard_window.h), and listens to "deep-link://new-url".

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/url_opener.h"
#include "shell/app_config.h"
#include "shell/assets.h"
#include "shell/shell.h"

namespace marlune::shell {

class SingleInstance;

struct GtkShellOptions {
  std::vector<WindowConfig> windows = app_windows();
  // Null: the product's embedded pages.
  const AssetTable* assets = nullptr;
  // Started by WebKitWebDriver with --automation: WebKit automation is allowed and the driver's
  // session drives the dashboard's web view. Off otherwise.
  bool automation = false;
  // The development server's origin (kDevServerOrigin when dev_server_requested()): the pages
  // come from it, and its pages, no others, load in the windows and reach the bridge. None: the
  // embedded pages.
  std::optional<std::string> dev_server;
  // This launch's own argv: "marlune://" URLs in it are delivered as "deep-link://new-url" once a
  // native listener for it exists.
  std::vector<std::string> launch_args;
  // Null: GIO's default handlers.
  std::shared_ptr<platform::UrlOpener> opener;
};

// Main thread, first thing in run(), while no other thread exists (it sets environment
// variables): how the web process paints and runs the pages' scripts, read from its environment
// at its launch, wherever the user has not set them. This process's own JavaScriptCore keeps the
// options it had before. Returns the names it set, which programs the shell opens must not
// inherit (a browser built on WebKit would read them too).
std::vector<std::string> prepare_web_process_environment();

// Main thread, at the very start of run(): makes GLib's default main context this thread's, so
// work posted from threads started before the loop still runs here.
void acquire_main_context();

// True when argv holds "--automation".
bool automation_requested(const std::vector<std::string>& args);

class GtkShell final : public Shell {
 public:
  // Main thread, after acquire_main_context(). Forces the X11 backend and initialises GTK.
  static Result<std::unique_ptr<GtkShell>, std::string> create(GtkShellOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Main thread, before run(), for a program with more start-up work to do: creates the windows
  // and starts their pages, so WebKit's processes start meanwhile (the pages' commands wait for
  // run()). False when a window could not be made (its error went to standard error); run()
  // then returns 101. run() does it when nobody did.
  bool open_windows();

  // Main thread, after open_windows() and before run(): runs `work` on a thread of its own while
  // this thread's loop serves the windows, so they map and their pages load, parse and paint
  // beside the program's own start-up; their commands wait for run()'s handler. Returns when
  // `work` has, rethrowing what it threw.
  void serve_while(const std::function<void()>& work);

  using SetupFn = std::function<Result<void, std::string>()>;
  using SecondLaunchFn = std::function<void(std::vector<std::string>)>;

  // Main thread; blocks for the program's life. Creates the windows unless open_windows() did
  // (island first, then the dashboard), answers page commands through `handler`, runs `setup`
  // once when the loop has started (an error writes "Failed to setup app: {}" to standard error
  // and returns 101), hands a later launch's argv to `on_second_launch` (when `instance` is the
  // primary), and returns the code given to quit().
  int run(CommandHandler& handler, SetupFn setup, SingleInstance* instance = nullptr,
          SecondLaunchFn on_second_launch = nullptr);

  // ---- Shell ----
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  [[nodiscard]] Subscription listen(std::string_view event,
                                    std::function<void(const std::string& payload)> handler) override;
  void post(std::function<void()> fn) override;
  bool run_on_main(std::function<void()> fn, std::chrono::milliseconds timeout) override;
  bool has_window(std::string_view label) override;
  Result<void, std::string> show_window(std::string_view label) override;
  Result<void, std::string> hide_window(std::string_view label) override;
  Result<void, std::string> focus_window(std::string_view label) override;
  Result<bool, std::string> is_window_visible(std::string_view label) override;
  Result<void, std::string> set_window_size(std::string_view label, double width, double height) override;
  Result<void, std::string> set_window_position(std::string_view label, double x, double y) override;
  Result<void, std::string> center_window(std::string_view label) override;
  Result<PhysicalPosition, std::string> window_outer_position(std::string_view label) override;
  Result<void, std::string> set_ignore_cursor_events(std::string_view label, bool ignore) override;
  Result<std::optional<Monitor>, std::string> current_monitor(std::string_view label) override;
  Result<std::optional<Monitor>, std::string> primary_monitor() override;
  Result<std::vector<Monitor>, std::string> available_monitors() override;
  Result<void, std::string> open_url(std::string_view url) override;
  void quit(int code) override;
  Result<void, std::string> hide_on_close(std::string_view label) override;
  Result<void, std::string> set_menu_bar_icon(MenuBarIcon icon) override;

  // Any thread. The X11 window of `label` (for EWMH code and tests).
  std::optional<unsigned long> x11_window(std::string_view label);
  // Main thread. Activates a menu-bar item as a click does; false when there is none.
  bool activate_menu_item(std::string_view id);

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace marlune::shell
