// Windows and their pages: the page scheme, the injected bridge, page messages, navigation.

#include <libsoup/soup.h>

#include "shell/gtk_shell_impl.h"
#include "shell/permissions.h"

namespace marlune::shell {
namespace {

using nlohmann::json;

// Events held for a page that has not said it listens; about 100 s of a recording's spectrum.
constexpr std::size_t kMaxHeldEvents = 2000;

// How long after a shown page listens the hidden ones load (at once when their window shows).
constexpr guint kHiddenPagesAfterListeningMs = 1000;

bool has_origin(std::string_view uri, std::string_view origin) {
  return uri == origin || (uri.size() > origin.size() && uri.substr(0, origin.size()) == origin &&
                           uri[origin.size()] == '/');
}

// Of the origin the windows' pages come from.
bool is_page_origin(const GtkShell::Impl& impl, std::string_view uri) {
  return has_origin(uri, page_origin(impl.options.dev_server));
}

bool has_scheme(std::string_view uri, std::string_view scheme) {
  return uri.size() > scheme.size() && uri.substr(0, scheme.size()) == scheme && uri[scheme.size()] == ':';
}

void serve_page_request(WebKitURISchemeRequest* request, gpointer data) noexcept {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<ServedAsset> asset;
  if (has_origin(uri, kPageOrigin)) asset = serve_asset(*impl->assets, std::string_view(uri).substr(kPageOrigin.size()));
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", loggable_url(uri).c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* bytes = new std::string(std::move(asset->bytes));
  GBytes* gbytes = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gbytes)));
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  // fetch() reads the type from the headers only.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(gbytes);
}

struct ViewContext {
  GtkShell::Impl* impl;
  std::string label;
};

void release_reply(WebKitScriptMessageReply* reply) {
  if (reply) webkit_script_message_reply_unref(reply);
}
using ReplyRef = std::unique_ptr<WebKitScriptMessageReply, decltype(&release_reply)>;

// Where an answer goes: WebKit's reply, and the JavaScript context of the message it answers,
// in which the answer's value is made (a value from a context of our own, another VM on the
// same thread, corrupts JavaScriptCore's heap). Held together, released on the main thread.
struct ReplyTarget {
  ReplyRef reply{nullptr, release_reply};
  GObjectPtr<JSCContext> context;
};

// Main thread: settles the page's call, then releases the reply and the context.
void return_to_page(ReplyTarget target, const std::string& text) {
  JSCValue* value = jsc_value_new_string(target.context.get(), text.c_str());
  webkit_script_message_reply_return_value(target.reply.get(), value);
  g_object_unref(value);
}

// One page call, settled once on the main thread whichever thread answers. The reply target has
// one owner at a time: this call until the first answer, then the task that hands the answer to
// the page on the main thread and releases the target after it. A call dropped without an
// answer settles with an error.
class PageCall {
 public:
  // Main thread; `message` is the value the page posted.
  PageCall(JSCValue* message, WebKitScriptMessageReply* reply)
      : target_{ReplyRef(webkit_script_message_reply_ref(reply), release_reply),
                GObjectPtr<JSCContext>(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))))},
        main_(std::this_thread::get_id()) {}
  PageCall(const PageCall&) = delete;
  PageCall& operator=(const PageCall&) = delete;
  ~PageCall() { answer(reply_error("the command ended without an answer")); }

  // Any thread; answers after the first are ignored. On the main thread the page gets it at once,
  // elsewhere it is queued to the main thread.
  void answer(std::string text) {
    ReplyTarget target;
    {
      std::lock_guard lock(mu_);
      target = std::move(target_);
    }
    if (!target.reply) return;
    if (std::this_thread::get_id() == main_) return return_to_page(std::move(target), text);
    struct Task {
      ReplyTarget target;
      std::string text;
    };
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    // The source owns the task: run or not, its destruction releases the target.
    g_source_set_callback(
        source,
        [](gpointer p) noexcept -> gboolean {
          auto* t = static_cast<Task*>(p);
          return_to_page(std::move(t->target), t->text);
          return G_SOURCE_REMOVE;
        },
        new Task{std::move(target), std::move(text)}, [](gpointer p) { delete static_cast<Task*>(p); });
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  }

 private:
  std::mutex mu_;
  ReplyTarget target_;
  std::thread::id main_;
};

gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                         gpointer data) noexcept {
  auto* vc = static_cast<ViewContext*>(data);
  auto* impl = vc->impl;
  auto pending = std::make_shared<PageCall>(value, reply);
  try {
    ShellWindow* w = impl->find(vc->label);
    const char* uri = w ? webkit_web_view_get_uri(w->view) : nullptr;
    const PageOrigin origin = uri && is_page_origin(*impl, uri) ? PageOrigin::Local : PageOrigin::Remote;
    if (!w || origin != PageOrigin::Local) {
      shell_log().warn("refused a bridge call from a page outside the program: {}", loggable_url(uri ? uri : ""));
      pending->answer(reply_error(kRefusal));
      return TRUE;
    }
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    auto request = parse_page_request(text ? text : "", impl->bridge_secret);
    g_free(text);
    if (!request) {
      // Only the top frame's bridge script knows the secret: anything else is another frame.
      if (request.error() == kRefusal) shell_log().warn("refused a bridge call from a frame inside {}", vc->label);
      pending->answer(reply_error(request.error()));
      return TRUE;
    }
    if (request->kind == PageRequest::Kind::Operation) {
      auto answer = [pending](const CommandReply& r) { pending->answer(r ? reply_value(*r) : reply_error(r.error())); };
      if (auto r = impl->page_operation(*w, *request, answer)) answer(*r);
      return TRUE;
    }
    auto reply = [pending](CommandReply r) { pending->answer(r ? reply_value(*r) : reply_error(r.error())); };
    if (!impl->handler) {
      impl->early_calls.push_back({vc->label, request->command, request->args, std::move(reply)});
      return TRUE;
    }
    impl->handler->invoke(vc->label, request->command, request->args, std::move(reply));
  } catch (const std::exception& e) {
    shell_log().error("bridge call failed: {}", e.what());
    pending->answer(reply_error(e.what()));
  }
  return TRUE;
}

bool external_scheme(std::string_view uri) {
  return has_scheme(uri, "http") || has_scheme(uri, "https") || has_scheme(uri, "mailto") || has_scheme(uri, "tel");
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) noexcept {
  auto* vc = static_cast<ViewContext*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request);
  ShellWindow* w = vc->impl->find(vc->label);
  const bool own_load = w && uri == w->url;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (is_page_origin(*vc->impl, uri) || own_load || uri == "about:blank" || uri == "about:srcdoc")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // Links out of the program go to the default browser, and only when the user followed them.
  if (external_scheme(uri) && webkit_navigation_action_is_user_gesture(action) && opener_allows(uri)) {
    (void)vc->impl->do_open_url(uri);
  } else {
    shell_log().warn("blocked navigation of {} to {}", vc->label, loggable_url(uri));
  }
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
  auto* vc = static_cast<ViewContext*>(data);
  if (event == WEBKIT_LOAD_STARTED) shell_log().debug("the {} page starts loading", vc->label);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // A new document: the old page's listener numbers mean nothing now, and it has to say again
  // that it listens.
  vc->impl->listeners.clear_window(vc->label);
  if (ShellWindow* w = vc->impl->find(vc->label)) w->page_listening = false;
}

// window.close() or the automation driver closing its browsing context.
void on_view_close(WebKitWebView*, gpointer data) noexcept {
  auto* vc = static_cast<ViewContext*>(data);
  if (ShellWindow* w = vc->impl->find(vc->label)) vc->impl->request_close(*w);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) noexcept {
  auto* vc = static_cast<ViewContext*>(data);
  ShellWindow* w = vc->impl->find(vc->label);
  // A close while the start-up still runs beside the loop (no handler yet) hides as well: the
  // setup step has not said yet which windows hide, and a destroyed window would not come back.
  if (w && (w->hides_on_close || !vc->impl->handler)) {
    gtk_widget_hide(w->window);
    return TRUE;
  }
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) noexcept {
  auto* vc = static_cast<ViewContext*>(data);
  if (ShellWindow* w = vc->impl->find(vc->label)) {
    // The content manager may outlive the view; its handler must not reach a deleted context.
    g_signal_handlers_disconnect_by_data(w->content.get(), vc);
    g_signal_handlers_disconnect_by_data(w->view, vc);
    w->window = nullptr;
    vc->impl->listeners.clear_window(vc->label);
    vc->impl->windows.erase(vc->label);
  }
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) noexcept {
  auto* vc = static_cast<ViewContext*>(data);
  if (ShellWindow* w = vc->impl->find(vc->label)) vc->impl->note_position(*w);
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) noexcept {
  // No page opens windows; an address it asked for goes to the browser when the user clicked.
  auto* vc = static_cast<ViewContext*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && external_scheme(uri) && webkit_navigation_action_is_user_gesture(action) && opener_allows(uri))
    (void)vc->impl->do_open_url(uri);
  return nullptr;
}

WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) noexcept {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  ShellWindow* w = impl->find(kDashboard);
  if (!w) return nullptr;
  gtk_widget_show_all(w->window);
  return w->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) noexcept {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(kProductName).c_str());
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
  shell_log().info("automation session started");
}

// No window manager manages it: none focuses it (i3 focuses even a window that refuses input, at
// Alt+Space), frames it or opens its window menu for it; it stays where the program puts it.
void unmanaged(GtkWidget* widget, gpointer) noexcept {
  if (GdkWindow* gdk = gtk_widget_get_window(widget)) gdk_window_set_override_redirect(gdk, TRUE);
}

}  // namespace

void GtkShell::Impl::register_page_scheme() {
  context.reset(webkit_web_context_new());
  webkit_web_context_register_uri_scheme(context.get(), std::string(kPageScheme).c_str(), serve_page_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kPageScheme).c_str());
  // The pages come from the program itself: no memory cache for pages gone by.
  webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (options.automation) {
    webkit_web_context_set_automation_allowed(context.get(), TRUE);
    g_signal_connect(context.get(), "automation-started", G_CALLBACK(on_automation_started), this);
  }
}

Result<void, std::string> GtkShell::Impl::create_window(const WindowConfig& config, WebKitWebView* related,
                                                        bool load_waits) {
  if (find(config.label)) return unexpected("a window is already labelled " + config.label);
  auto w = std::make_unique<ShellWindow>();
  w->config = config;
  w->url = page_url(config, options.dev_server);
  w->load_waits = load_waits;
  auto* vc = new ViewContext{this, config.label};

  w->content.reset(webkit_user_content_manager_new());
  WebKitUserScript* script = webkit_user_script_new(bridge_script(config.label, bridge_secret).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content.get(), script);
  webkit_user_script_unref(script);
  g_signal_connect(w->content.get(), "script-message-with-reply-received::marlune", G_CALLBACK(on_page_message), vc);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content.get(), std::string(kMessageHandler).c_str(), nullptr);

  const bool automated = this->automated(config);
  // Views created related to the first share its web process (about 40 MB less); WebKit
  // lets an automated view have no relative.
  if (related && !automated) {
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                           w->content.get(), "is-controlled-by-automation", automated, nullptr));
  } else {
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager",
                                           w->content.get(), "is-controlled-by-automation", automated, nullptr));
  }
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), vc);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), vc);
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), vc);
  g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), vc);

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  w->window = GTK_WIDGET(window);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(config.size.width), static_cast<int>(config.size.height));
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, config.skip_taskbar);
  gtk_window_set_accept_focus(window, config.focusable);
  if (!config.focusable) {
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    g_signal_connect_after(window, "realize", G_CALLBACK(unmanaged), nullptr);
  }
  // "Focused at creation" only means something for a window mapped at creation; a window shown
  // later (the island, at every dictation) must never take the focus from the user's application.
  gtk_window_set_focus_on_map(window, config.focused && config.visible);
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  GdkGeometry hints{};
  int hint_mask = 0;
  if (config.min_size) {
    hints.min_width = static_cast<int>(config.min_size->width);
    hints.min_height = static_cast<int>(config.min_size->height);
    hint_mask |= GDK_HINT_MIN_SIZE;
  }
  if (!config.resizable) {
    // GTK may still resize it (the page sizes the island); the user may not.
    hints.min_width = hints.max_width = static_cast<int>(config.size.width);
    hints.min_height = hints.max_height = static_cast<int>(config.size.height);
    hint_mask |= GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
  }
  if (hint_mask) gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(hint_mask));
  if (config.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(w->window);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w->window, rgba);
    gtk_widget_set_app_paintable(w->window, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), vc);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), vc);
  g_signal_connect_data(window, "destroy", G_CALLBACK(on_destroy), vc,
                        [](gpointer p, GClosure*) { delete static_cast<ViewContext*>(p); }, static_cast<GConnectFlags>(0));

  WebKitWebView* view = w->view;
  const std::string url = w->url;
  const bool visible = config.visible;
  window_order.push_back(config.label);
  windows.emplace(config.label, std::move(w));
  if (!load_waits) webkit_web_view_load_uri(view, url.c_str());
  if (visible) {
    gtk_widget_show_all(GTK_WIDGET(window));
    // Mapped now, not once the loop runs: the windows after it take a while to make.
    gdk_display_flush(gtk_widget_get_display(GTK_WIDGET(window)));
  } else {
    gtk_widget_realize(GTK_WIDGET(window));
  }
  return {};
}

void GtkShell::Impl::load_waiting_pages() {
  waiting_pages_deadline.reset();
  for (const auto& label : window_order) {
    ShellWindow* w = find(label);
    if (!w || !w->load_waits) continue;
    w->load_waits = false;
    webkit_web_view_load_uri(w->view, w->url.c_str());
  }
}

void GtkShell::Impl::note_position(ShellWindow& w) {
  if (!gtk_widget_get_visible(w.window)) return;
  auto pos = do_outer_position(w.config.label);
  if (!pos || (w.last_position && *pos == *w.last_position)) return;
  const bool first = !w.last_position;
  w.last_position = *pos;
  if (first) return;
  deliver("window://moved", json{{"x", pos->x}, {"y", pos->y}}.dump(), w.config.label, std::nullopt);
}

void GtkShell::Impl::deliver(std::string_view event, const std::string& payload_json, std::optional<std::string_view> about,
                             std::optional<std::string_view> only_window) {
  for (const auto& label : window_order) {
    if (only_window && label != *only_window) continue;
    ShellWindow* w = find(label);
    if (!w) continue;
    if (w->config.events_wait_for_page && !w->page_listening) {
      // A page that never comes must not grow the queue without end: the oldest go first.
      if (w->held.size() >= kMaxHeldEvents) {
        if (w->held.size() == kMaxHeldEvents) shell_log().warn("the {} page does not listen; dropping its oldest events", label);
        w->held.pop_front();
      }
      w->held.push_back({std::string(event), payload_json, about ? std::optional<std::string>(*about) : std::nullopt});
      continue;
    }
    deliver_to(*w, event, payload_json, about);
  }
}

void GtkShell::Impl::deliver_to(ShellWindow& w, std::string_view event, const std::string& payload_json,
                                std::optional<std::string_view> about) {
  auto ids = listeners.match(w.config.label, event, about);
  if (ids.empty()) return;
  // The payload travels as an argument, never spliced into script text.
  const std::string message = delivery_json(event, payload_json, ids);
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "message", "s", message.c_str());
  // The dictionary's variant comes back floating and the call does not consume it: sunk and
  // dropped here, or every event a page gets stays in memory for good.
  GVariant* args = g_variant_ref_sink(g_variant_dict_end(&dict));
  webkit_web_view_call_async_javascript_function(
      w.view, "window.__MARLUNE_INTERNALS__ && window.__MARLUNE_INTERNALS__.deliver(message);", -1, args, nullptr,
      nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(args);
}

void GtkShell::Impl::page_listens(ShellWindow& w) {
  if (w.page_listening) return;
  w.page_listening = true;
  shell_log().debug("the {} page listens", w.config.label);
  // A shown page listens once its app has started: its first view follows within a few frames,
  // which the hidden pages' scripts, run in the same web process, would hold back.
  if (w.config.visible && waiting_pages_deadline) load_waiting_pages_after(kHiddenPagesAfterListeningMs);
  auto held = std::exchange(w.held, {});
  if (!held.empty()) shell_log().info("the {} page listens; {} events held for it follow", w.config.label, held.size());
  for (const auto& e : held) deliver_to(w, e.event, e.payload_json, e.about);
}

}  // namespace marlune::shell
