#include "shell/gtk_shell.h"

#include <glib-unix.h>
#include <signal.h>

#include <gdk/gdkx.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <utility>

#include "common/live_threads.h"
#include "shell/glib_source.h"
#include "shell/gtk_shell_impl.h"
#include "shell/permissions.h"
#include "shell/single_instance.h"

namespace marlune::shell {

spdlog::logger& shell_log() { return log::get("marlune_lib::shell"); }

namespace {

// The hidden windows' pages wait at most this long for a shown one to listen.
constexpr guint kWaitingPagesLimitMs = 10000;

void run_posted(gpointer data) noexcept {
  auto* fn = static_cast<std::function<void()>*>(data);
  try {
    (*fn)();
  } catch (const std::exception& e) {
    shell_log().error("posted task failed: {}", e.what());
  }
}

}  // namespace

std::vector<std::string> prepare_web_process_environment() {
  // WebKitGTK reads both settings below only from the web process's environment, which it copies
  // from ours. JavaScriptCore reads its options once per process, at their first use: read one
  // now, so that this process's own engine (the pages' replies are made in it) keeps the options
  // the user's environment gives it, and only the web process runs interpreted.
  gboolean jit = FALSE;
  (void)jsc_options_get_boolean(JSC_OPTIONS_USE_JIT, &jit);
  // Skia's GL painting compiles its shaders in the web process, about 40 MB on Mesa's software
  // renderer and no faster for pages this small; painted on the CPU, the compositor still uses GL.
  // JavaScriptCore's compilers (their code and executable memory, about 9 MB) buy nothing for
  // pages that mostly wait: its interpreter starts them as fast.
  static constexpr std::pair<const char*, const char*> kSettings[] = {
      {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"},
      {"JSC_useJIT", "0"},
  };
  std::vector<std::string> set;
  for (const auto& [name, value] : kSettings) {
    if (std::getenv(name)) continue;
    ::setenv(name, value, 0);
    set.emplace_back(name);
  }
  return set;
}

void acquire_main_context() { g_main_context_acquire(g_main_context_default()); }

bool automation_requested(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--automation") != args.end();
}

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<GtkShell>, std::string> GtkShell::create(GtkShellOptions options) {
  gdk_set_allowed_backends("x11");
  // Our windows carry the class "Marlune", which is how the program recognises itself in front.
  g_set_prgname("marlune");
  if (!gtk_init_check(nullptr, nullptr)) return unexpected(std::string("cannot open the X11 display"));
  auto impl = std::make_unique<Impl>();
  impl->main_thread = std::this_thread::get_id();
  impl->assets = options.assets ? options.assets : &embedded_assets();
  for (const auto& arg : options.launch_args)
    if (arg.rfind(std::string(kDeepLinkScheme) + "://", 0) == 0) impl->pending_deep_links.push_back(arg);
  if (!impl->pending_deep_links.empty()) {
    std::string urls;
    for (const auto& u : impl->pending_deep_links) urls += (urls.empty() ? "" : ", ") + loggable_url(u);
    shell_log().info("[deep-link] launched with {}", urls);
  }
  if (options.dev_server)
    shell_log().info("pages from the development server at {} (npm run dev in frontend/)", *options.dev_server);
  impl->options = std::move(options);
  impl->loop = g_main_loop_new(nullptr, FALSE);
  impl->register_page_scheme();
  set_default_window_icon();
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

GtkShell::~GtkShell() {
  impl_->alive->store(false);
  impl_->tray.reset();
  for (auto& label : impl_->window_order)
    if (auto* w = impl_->find(label); w && w->window) gtk_widget_destroy(w->window);
  impl_->windows.clear();
  if (impl_->loop) g_main_loop_unref(impl_->loop);
}

bool GtkShell::open_windows() {
  if (impl_->windows_opened) return impl_->windows_ok;
  impl_->windows_opened = true;
  WebKitWebView* first = nullptr;
  // The shown windows first: their web process starts while the hidden ones are made.
  std::vector<const WindowConfig*> configs;
  for (const auto& c : impl_->options.windows) configs.push_back(&c);
  std::stable_partition(configs.begin(), configs.end(), [](const WindowConfig* c) { return c->visible; });
  const bool any_shown = !configs.empty() && configs.front()->visible;
  for (const WindowConfig* config : configs) {
    if (auto made = impl_->create_window(*config, first, any_shown && !config->visible); !made) {
      std::cerr << "Failed to create window " << config->label << ": " << made.error() << "\n";
      return impl_->windows_ok = false;
    }
    // The others share the web process of the first that is not automated.
    if (!first && !impl_->automated(*config)) first = impl_->find(config->label)->view;
  }
  // A shown page that never says it listens keeps the hidden ones waiting this long at most.
  impl_->load_waiting_pages_after(kWaitingPagesLimitMs);
  return impl_->windows_ok = true;
}

void GtkShell::Impl::load_waiting_pages_after(guint ms) {
  waiting_pages_deadline = OwnedSource::attach(
      g_timeout_source_new(ms),
      [](gpointer p) noexcept -> gboolean {
        static_cast<GtkShell::Impl*>(p)->load_waiting_pages();
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkShell::serve_while(const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::exception_ptr failed;
  std::thread worker = start_thread("Start-up", [&] {
    try {
      work();
    } catch (...) {
      failed = std::current_exception();
    }
    done.store(true);
    g_main_context_wakeup(g_main_context_default());
  });
  while (!done.load()) g_main_context_iteration(g_main_context_default(), TRUE);
  worker.join();
  if (failed) std::rethrow_exception(failed);
}

int GtkShell::run(CommandHandler& handler, SetupFn setup, SingleInstance* instance, SecondLaunchFn on_second_launch) {
  if (!open_windows()) return 101;
  impl_->handler = &handler;
  for (auto& call : std::exchange(impl_->early_calls, {}))
    handler.invoke(call.label, call.command, call.args, std::move(call.reply));
  if (instance && on_second_launch) instance->listen(std::move(on_second_launch));

  // The step is the source's own data: a loop that ends before it ran removes it with the data.
  struct SetupState {
    GtkShell* shell;
    SetupFn setup;
  };
  OwnedSource setup_source = OwnedSource::idle(
      [](gpointer p) noexcept -> gboolean {
        auto* s = static_cast<SetupState*>(p);
        if (!s->setup) return G_SOURCE_REMOVE;
        Result<void, std::string> r;
        try {
          r = s->setup();
        } catch (const std::exception& e) {
          r = unexpected(std::string(e.what()));
        }
        if (!r) {
          std::cerr << "Failed to setup app: " << r.error() << "\n";
          s->shell->quit(101);
        }
        return G_SOURCE_REMOVE;
      },
      new SetupState{this, std::move(setup)}, [](gpointer p) { delete static_cast<SetupState*>(p); });
  // A session logout or Ctrl+C ends the program as "退出" does.
  auto on_signal = [](gpointer p) noexcept -> gboolean {
    static_cast<GtkShell*>(p)->quit(0);
    return G_SOURCE_CONTINUE;
  };
  OwnedSource term = OwnedSource::unix_signal(SIGTERM, on_signal, this);
  OwnedSource intr = OwnedSource::unix_signal(SIGINT, on_signal, this);
  impl_->set_loop_ended(false);
  g_main_loop_run(impl_->loop);
  impl_->set_loop_ended(true);
  impl_->drop_queued_posts();
  setup_source.reset();
  term.reset();
  intr.reset();
  impl_->handler = nullptr;
  return impl_->exit_code;
}

void GtkShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  // Payloads keep the key order their records declare.
  std::string text = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  post([this, alive = impl_->alive, event = std::string(event), text = std::move(text)] {
    if (!alive->load()) return;
    impl_->deliver(event, text, std::nullopt, std::nullopt);
    impl_->fire_native(event, text);
  });
}

Subscription GtkShell::listen(std::string_view event, std::function<void(const std::string&)> handler) {
  long long id = 0;
  std::vector<std::string> queued;
  {
    std::lock_guard lock(impl_->native_mu);
    id = impl_->next_native++;
    impl_->native_listeners[id] = {std::string(event), handler};
    if (event == kDeepLinkEvent) queued.swap(impl_->pending_deep_links);
  }
  if (!queued.empty()) {
    const std::string payload = nlohmann::json(queued).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    post([alive = impl_->alive, handler, payload] {
      if (alive->load()) handler(payload);
    });
  }
  return Subscription([impl = impl_.get(), alive = impl_->alive, id] {
    if (!alive->load()) return;
    std::lock_guard lock(impl->native_mu);
    impl->native_listeners.erase(id);
  });
}

void GtkShell::Impl::fire_native(std::string_view event, const std::string& payload_text) {
  std::vector<std::function<void(const std::string&)>> handlers;
  {
    std::lock_guard lock(native_mu);
    for (auto& [id, l] : native_listeners)
      if (l.first == event) handlers.push_back(l.second);
  }
  for (auto& h : handlers) {
    try {
      h(payload_text);
    } catch (const std::exception& e) {
      shell_log().error("listener of {} failed: {}", event, e.what());
    }
  }
}

namespace {

// A posted closure with its place in the queue, which it leaves when it goes (run or dropped).
struct Posted {
  std::function<void()> fn;
  std::shared_ptr<GtkShell::Impl::LoopEnd> end;
  GSource* source;
  ~Posted() {
    std::lock_guard lock(end->mu);
    if (end->queued.erase(source) > 0) g_source_unref(source);
  }
};

}  // namespace

void GtkShell::post(std::function<void()> fn) {
  auto end = impl_->loop_end;
  // Work queued for a shell that is gone is dropped with it.
  fn = [fn = std::move(fn), alive = impl_->alive] {
    if (alive->load()) fn();
  };
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  auto* posted = new Posted{std::move(fn), end, source};
  g_source_set_callback(
      source,
      [](gpointer data) noexcept -> gboolean {
        run_posted(&static_cast<Posted*>(data)->fn);
        return G_SOURCE_REMOVE;
      },
      posted, [](gpointer data) { delete static_cast<Posted*>(data); });
  {
    // Checked with the queue's lock, so that the end of the loop finds every post it must drop.
    std::lock_guard lock(end->mu);
    if (!end->ended) {
      end->queued.insert(source);  // our reference moves to the queue
      g_source_attach(source, g_main_context_default());
      return;
    }
  }
  // Dropped now: the closure goes, with whatever its wait was holding.
  g_source_unref(source);
}

void GtkShell::Impl::drop_queued_posts() {
  std::set<GSource*> left;
  {
    std::lock_guard lock(loop_end->mu);
    left.swap(loop_end->queued);
  }
  // Each goes with its closure (the destroy notice finds it gone from the queue).
  for (GSource* s : left) {
    g_source_destroy(s);
    g_source_unref(s);
  }
}

bool GtkShell::run_on_main(std::function<void()> fn, std::chrono::milliseconds timeout) {
  if (impl_->on_main()) {
    fn();
    return true;
  }
  auto end = impl_->loop_end;
  auto done = std::make_shared<bool>(false);
  // A request that timed out may still be queued when the shell is gone.
  post([fn = std::move(fn), end, done, alive = impl_->alive] {
    if (alive->load()) fn();
    std::lock_guard lock(end->mu);
    *done = true;
    end->cv.notify_all();
  });
  // Once the loop has ended nobody will run it: a quit never waits out the time-out.
  std::unique_lock lock(end->mu);
  end->cv.wait_for(lock, timeout, [&] { return *done || end->ended; });
  return *done;
}

bool GtkShell::has_window(std::string_view label) {
  auto r = on_main_thread<bool>(*this, *impl_, [&, l = std::string(label)]() -> Result<bool, std::string> {
    return impl_->find(l) != nullptr;
  });
  return r.value_or(false);
}

// By value: after a time-out the request still runs later, when the caller's frame is gone.
#define MARLUNE_ON_MAIN(T, body) \
  on_main_thread<T>(*this, *impl_, [=, this, l = std::string(label)]() mutable -> Result<T, std::string> body)

Result<void, std::string> GtkShell::show_window(std::string_view label) {
  return MARLUNE_ON_MAIN(void, {
    // A window shown before its page's turn loads it now.
    if (auto* w = impl_->find(l); w && w->load_waits) impl_->load_waiting_pages();
    return impl_->do_show(l);
  });
}
Result<void, std::string> GtkShell::hide_window(std::string_view label) { return MARLUNE_ON_MAIN(void, { return impl_->do_hide(l); }); }
Result<void, std::string> GtkShell::focus_window(std::string_view label) { return MARLUNE_ON_MAIN(void, { return impl_->do_focus(l); }); }
Result<bool, std::string> GtkShell::is_window_visible(std::string_view label) {
  return MARLUNE_ON_MAIN(bool, {
    auto* w = impl_->find(l);
    if (!w) return unexpected(not_found(l));
    return static_cast<bool>(gtk_widget_get_visible(w->window));
  });
}
Result<void, std::string> GtkShell::set_window_size(std::string_view label, double width, double height) {
  return MARLUNE_ON_MAIN(void, { return impl_->do_set_size(l, width, height); });
}
Result<void, std::string> GtkShell::set_window_position(std::string_view label, double x, double y) {
  return MARLUNE_ON_MAIN(void, { return impl_->do_set_position(l, x, y); });
}
Result<void, std::string> GtkShell::center_window(std::string_view label) { return MARLUNE_ON_MAIN(void, { return impl_->do_center(l); }); }
Result<PhysicalPosition, std::string> GtkShell::window_outer_position(std::string_view label) {
  return MARLUNE_ON_MAIN(PhysicalPosition, { return impl_->do_outer_position(l); });
}
Result<void, std::string> GtkShell::set_ignore_cursor_events(std::string_view label, bool ignore) {
  return MARLUNE_ON_MAIN(void, {
    auto* w = impl_->find(l);
    if (!w) return unexpected(not_found(l));
    if (ignore) {
      cairo_region_t* empty = cairo_region_create();
      gtk_widget_input_shape_combine_region(w->window, empty);
      cairo_region_destroy(empty);
    } else {
      gtk_widget_input_shape_combine_region(w->window, nullptr);
    }
    return {};
  });
}
Result<std::optional<Monitor>, std::string> GtkShell::current_monitor(std::string_view label) {
  return MARLUNE_ON_MAIN(std::optional<Monitor>, { return impl_->do_current_monitor(l); });
}
Result<std::optional<Monitor>, std::string> GtkShell::primary_monitor() {
  std::string_view label;
  return MARLUNE_ON_MAIN(std::optional<Monitor>, {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    if (!m) return std::optional<Monitor>{};
    int index = 0;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      if (gdk_display_get_monitor(display, i) == m) index = i;
    return std::optional<Monitor>(monitor_info(m, index));
  });
}
Result<std::vector<Monitor>, std::string> GtkShell::available_monitors() {
  std::string_view label;
  return MARLUNE_ON_MAIN(std::vector<Monitor>, { return impl_->monitors(); });
}
Result<void, std::string> GtkShell::open_url(std::string_view url) { return impl_->do_open_url(url); }
Result<void, std::string> GtkShell::hide_on_close(std::string_view label) {
  return MARLUNE_ON_MAIN(void, {
    auto* w = impl_->find(l);
    if (!w) return unexpected(not_found(l));
    w->hides_on_close = true;
    return {};
  });
}
Result<void, std::string> GtkShell::set_menu_bar_icon(MenuBarIcon icon) {
  std::string_view label;
  return MARLUNE_ON_MAIN(void, { return impl_->do_set_menu_bar_icon(std::move(icon)); });
}
#undef MARLUNE_ON_MAIN

void GtkShell::quit(int code) {
  post([impl = impl_.get(), alive = impl_->alive, code] {
    if (!alive->load()) return;
    impl->exit_code = code;
    g_main_loop_quit(impl->loop);
  });
}

std::optional<unsigned long> GtkShell::x11_window(std::string_view label) {
  auto r = on_main_thread<unsigned long>(*this, *impl_, [&, l = std::string(label)]() -> Result<unsigned long, std::string> {
    auto* w = impl_->find(l);
    if (!w) return unexpected(not_found(l));
    gtk_widget_realize(w->window);
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return unexpected(std::string("not an X11 window"));
    return static_cast<unsigned long>(gdk_x11_window_get_xid(gdk));
  });
  if (!r) return std::nullopt;
  return *r;
}

bool GtkShell::activate_menu_item(std::string_view id) { return impl_->do_activate_menu_item(id); }

Result<void, std::string> GtkShell::Impl::do_open_url(std::string_view url) {
  // The wiring names the desktop's opener; a shell built without one opens nothing.
  auto r = options.opener ? options.opener->open(url) : Result<void, std::string>(unexpected(std::string("no URL opener")));
  if (!r) shell_log().warn("cannot open {}: {}", loggable_url(url), r.error());
  return r;
}

}  // namespace marlune::shell
