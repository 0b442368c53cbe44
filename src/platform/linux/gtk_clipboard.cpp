#include "platform/linux/gtk_clipboard.h"

#include <gtk/gtk.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"
#include "platform/linux/x_display.h"

// Xlib last: its macros (None, Status) clash with names above.
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/extensions/XRes.h>

namespace marlune::platform::linux {

struct GtkClipboard::State {
  struct Offered {
    std::uint64_t generation = 0;  // of the latest set_text
    std::uint64_t fetches = 0;     // of that generation, by `target`'s application
    bool lost = false;             // that generation's ownership ended
    WindowHandle target = 0;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::array<Offered, 2> offered;  // by Selection
  // The X event filter's data while it is installed; freed by whoever removes the filter.
  std::weak_ptr<State>* filter = nullptr;

  Offered& of(Selection which) { return offered[static_cast<std::size_t>(which)]; }
};

namespace {

spdlog::logger& clipboard_log() { return log::get("marlune_lib::injection"); }

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

::GtkClipboard* gtk_selection(Selection which) {
  return gtk_clipboard_get(which == Selection::Primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD);
}

// What GTK keeps while we own the clipboard; freed by GTK when the ownership ends.
struct Offer {
  std::string text;
  Selection which;
  std::uint64_t generation;
  std::weak_ptr<GtkClipboard::State> state;
};

// A one-shot answer from the main thread.
template <class T>
struct Reply {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;
  bool dropped = false;

  void put(T v) {
    std::lock_guard lock(mutex);
    value = std::move(v);
    cv.notify_all();
  }
  void drop() {
    std::lock_guard lock(mutex);
    dropped = true;
    cv.notify_all();
  }
  // The answer; none after the time-out or once the request was dropped unrun.
  std::optional<T> take(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, timeout, [&] { return value.has_value() || dropped; });
    return std::move(value);
  }
  bool was_dropped() {
    std::lock_guard lock(mutex);
    return dropped && !value;
  }
};

// Goes with the last copy of a posted request: one the main loop dropped (it has ended) ends the
// wait at once instead of at the time-out.
template <class T>
struct DropNotice {
  std::shared_ptr<Reply<T>> reply;
  ~DropNotice() {
    if (reply) reply->drop();
  }
};

template <class T>
std::shared_ptr<DropNotice<T>> notice_for(const std::shared_ptr<Reply<T>>& reply) {
  return std::make_shared<DropNotice<T>>(reply);
}

constexpr std::string_view kLoopEnded = "the main loop has ended";

using TextReply = Reply<std::optional<std::string>>;

// A read handed to GTK, until its answer comes.
struct PendingRead {
  std::shared_ptr<TextReply> reply;
  std::shared_ptr<DropNotice<std::optional<std::string>>> notice;
};

}  // namespace

struct XClient {
  XID base = 0;   // the client's resource base
  pid_t pid = -1;  // -1: unknown
};

// The client that made window `w`, through the X-Resource extension; none when the reply names
// none. The caller traps the error of a window that has gone.
std::optional<XClient> query_client(Display* d, Window w, Status& status) {
  XResClientIdSpec wanted{w, XRES_CLIENT_ID_XID_MASK | XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  status = XResQueryClientIds(d, 1, &wanted, &count, &values);
  std::optional<XClient> out;
  for (long i = 0; status == Success && i < count; ++i) {
    const auto& [id, length, value] = values[i];
    if (!out) out = XClient{id.client};
    if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID) out->pid = XResGetClientPid(&values[i]);
  }
  if (values) XResClientIdsDestroy(count, values);
  return out;
}

// The same on GDK's own connection (the main thread), with GDK's error trap.
std::optional<XClient> client_of(GdkDisplay* gdk_display, Window w) {
  gdk_x11_display_error_trap_push(gdk_display);
  Status status = 0;
  auto out = query_client(gdk_x11_display_get_xdisplay(gdk_display), w, status);
  const bool failed = gdk_x11_display_error_trap_pop(gdk_display) != 0 || status != Success;
  if (failed) return std::nullopt;
  return out;
}

// Whether windows `a` and `b` belong to one application: made by the same client, or by clients
// of the same process. Without the extension it cannot be told, and counts as the same: a real
// paste never turns into a failure for want of the answer.
bool same_application(GdkDisplay* gdk_display, Window a, Window b) {
  if (a == b) return true;
  int event_base = 0, error_base = 0;
  if (!XResQueryExtension(gdk_x11_display_get_xdisplay(gdk_display), &event_base, &error_base)) return true;
  const auto ca = client_of(gdk_display, a), cb = client_of(gdk_display, b);
  if (!ca || !cb) return false;
  return ca->base == cb->base || (ca->pid > 0 && ca->pid == cb->pid);
}

bool is_text_target(GdkDisplay* d, Atom target) {
  for (const char* name : {"UTF8_STRING", "STRING", "TEXT", "COMPOUND_TEXT", "text/plain", "text/plain;charset=utf-8",
                           "MULTIPLE"})
    if (target == gdk_x11_get_xatom_by_name_for_display(d, name)) return true;
  return false;
}

// Counts a request for the text of a selection we own when its requestor belongs to the paste's
// target. GTK's own callbacks do not say who asked.
void on_selection_request(GtkClipboard::State& s, GdkDisplay* d, const XSelectionRequestEvent& e) {
  Selection which;
  if (e.selection == XA_PRIMARY)
    which = Selection::Primary;
  else if (e.selection == gdk_x11_get_xatom_by_name_for_display(d, "CLIPBOARD"))
    which = Selection::Clipboard;
  else
    return;
  if (!is_text_target(d, e.target)) return;
  std::uint64_t generation = 0;
  WindowHandle target = 0;
  {
    std::lock_guard lock(s.mutex);
    generation = s.of(which).generation;
    target = s.of(which).target;
  }
  const bool counts = target == 0 || same_application(d, e.requestor, static_cast<Window>(target));
  clipboard_log().debug("{} asked for by window {:#x}{}", which == Selection::Primary ? "PRIMARY" : "CLIPBOARD",
                        e.requestor, counts ? "" : " (not the target's application)");
  if (!counts) return;
  std::lock_guard lock(s.mutex);
  auto& offered = s.of(which);
  if (offered.generation == generation) ++offered.fetches;
  s.changed.notify_all();
}

GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer data) noexcept {
  const auto* e = static_cast<XEvent*>(xevent);
  if (e->type != SelectionRequest) return GDK_FILTER_CONTINUE;
  try {
    if (auto s = static_cast<std::weak_ptr<GtkClipboard::State>*>(data)->lock()) {
      GdkDisplay* d = gdk_x11_lookup_xdisplay(e->xselectionrequest.display);
      if (d) on_selection_request(*s, d, e->xselectionrequest);
    }
  } catch (const std::exception& ex) {
    clipboard_log().warn("Could not tell who asked for the clipboard: {}", ex.what());
  } catch (...) {
  }
  return GDK_FILTER_CONTINUE;
}

// Main thread; once per clipboard. The filter sees each request before GTK answers it.
void watch_requests(const std::shared_ptr<GtkClipboard::State>& s) {
  std::lock_guard lock(s->mutex);
  if (s->filter) return;
  s->filter = new std::weak_ptr<GtkClipboard::State>(s);
  gdk_window_add_filter(nullptr, on_x_event, s->filter);
}

void stop_watching(std::weak_ptr<GtkClipboard::State>* filter) {
  gdk_window_remove_filter(nullptr, on_x_event, filter);
  delete filter;
}

// These are GTK's callbacks; they must not throw.
struct GtkClipboardCallbacks {
  static void get(::GtkClipboard*, GtkSelectionData* data, guint, gpointer user) noexcept {
    auto* offer = static_cast<Offer*>(user);
    gtk_selection_data_set_text(data, offer->text.c_str(), static_cast<gint>(offer->text.size()));
  }
  static void clear(::GtkClipboard*, gpointer user) noexcept {
    auto* offer = static_cast<Offer*>(user);
    // Another owner took it (a copy elsewhere, a clipboard manager), not our next set_text.
    if (auto s = offer->state.lock()) {
      std::lock_guard lock(s->mutex);
      auto& offered = s->of(offer->which);
      if (offered.generation == offer->generation) offered.lost = true;
      s->changed.notify_all();
    }
    delete offer;
  }
  static void received(::GtkClipboard*, const gchar* text, gpointer user) noexcept {
    auto* read = static_cast<PendingRead*>(user);
    try {
      read->reply->put(text ? std::optional<std::string>(text) : std::nullopt);
    } catch (...) {
    }
    delete read;
  }
};

GtkClipboard::GtkClipboard(Post post, std::chrono::milliseconds timeout)
    : post_(std::move(post)), timeout_(timeout), state_(std::make_shared<State>()) {}
GtkClipboard::~GtkClipboard() {
  std::weak_ptr<State>* filter = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    filter = std::exchange(state_->filter, nullptr);
  }
  if (!filter) return;
  if (on_main_thread()) {
    stop_watching(filter);
    return;
  }
  // Unrun when the loop has ended: the filter stays, inert once the state is gone.
  post_([filter] { stop_watching(filter); });
}

std::shared_ptr<GtkClipboard> GtkClipboard::create(Post post, std::chrono::milliseconds timeout) {
  return std::shared_ptr<GtkClipboard>(new GtkClipboard(std::move(post), timeout));
}

Result<std::optional<std::string>, std::string> GtkClipboard::read_text(Selection which) {
  if (on_main_thread())
    return unexpected(std::string("the clipboard cannot be read synchronously on the main thread"));
  auto reply = std::make_shared<TextReply>();
  // The notice goes on with the request GTK answers later, so that only a request that never
  // ran ends the wait early.
  post_([reply, which, notice = notice_for(reply)] {
    gtk_clipboard_request_text(gtk_selection(which), GtkClipboardCallbacks::received, new PendingRead{reply, notice});
  });
  auto v = reply->take(timeout_);
  if (!v && reply->was_dropped()) return unexpected(std::string(kLoopEnded));
  if (!v) return unexpected(fmt::format("no answer from the clipboard within {} ms", timeout_.count()));
  return std::move(*v);
}

Result<void, std::string> GtkClipboard::set_text(Selection which, const std::string& text) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state_->mutex);
    auto& offered = state_->of(which);
    generation = ++offered.generation;
    offered.fetches = 0;
    offered.lost = false;
  }
  auto offer = [text, which, generation, weak = std::weak_ptr<State>(state_)]() -> bool {
    if (auto s = weak.lock(); s && GDK_IS_X11_DISPLAY(gdk_display_get_default())) watch_requests(s);
    ::GtkClipboard* cb = gtk_selection(which);
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    auto* data = new Offer{text, which, generation, weak};
    const bool ok = gtk_clipboard_set_with_data(cb, targets, static_cast<guint>(count), GtkClipboardCallbacks::get,
                                                GtkClipboardCallbacks::clear, data) != FALSE;
    if (!ok)
      delete data;  // GTK did not take it
    else if (which == Selection::Clipboard)
      gtk_clipboard_set_can_store(cb, nullptr, 0);  // a clipboard manager may keep it after we quit
    gtk_target_table_free(targets, count);
    gtk_target_list_unref(list);
    return ok;
  };
  if (on_main_thread()) {
    if (!offer()) return unexpected(std::string("the clipboard refused the text"));
    return {};
  }
  auto reply = std::make_shared<Reply<bool>>();
  post_([reply, offer, notice = notice_for(reply)] { reply->put(offer()); });
  auto ok = reply->take(timeout_);
  if (!ok && reply->was_dropped()) return unexpected(std::string(kLoopEnded));
  if (!ok) return unexpected(fmt::format("the main loop did not take the text within {} ms", timeout_.count()));
  if (!*ok) return unexpected(std::string("the clipboard refused the text"));
  return {};
}

void GtkClipboard::count_fetches_by(Selection which, WindowHandle target) {
  std::lock_guard lock(state_->mutex);
  state_->of(which).target = target;
}

std::uint64_t GtkClipboard::fetch_count(Selection which) {
  std::lock_guard lock(state_->mutex);
  return state_->of(which).fetches;
}

bool GtkClipboard::owns(Selection which) {
  std::lock_guard lock(state_->mutex);
  const auto& offered = state_->of(which);
  return offered.generation > 0 && !offered.lost;
}

FetchWait GtkClipboard::wait_for_fetch(Selection which, std::uint64_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  const auto& offered = state_->of(which);
  state_->changed.wait_for(lock, timeout, [&] { return offered.fetches > seen || offered.lost; });
  if (offered.fetches > seen) return FetchWait::Fetched;
  return offered.lost ? FetchWait::Lost : FetchWait::TimedOut;
}

Result<bool, std::string> GtkClipboard::owned_by_client_of(Selection which, WindowHandle window) {
  std::string error;
  auto x = XConnection::open(std::nullopt, error);
  if (!x) return unexpected(error);
  Display* d = x->get();
  const Window owner = XGetSelectionOwner(d, which == Selection::Primary ? XA_PRIMARY : XInternAtom(d, "CLIPBOARD", False));
  if (owner == 0 || window == 0) return false;
  if (owner == window) return true;
  int event_base = 0, error_base = 0;
  if (!XResQueryExtension(d, &event_base, &error_base))
    return unexpected(std::string("the display has no X-Resource extension"));
  const auto client_on_own_connection = [&](Window w) -> std::optional<XClient> {
    x->clear_error();
    Status status = 0;
    auto out = query_client(d, w, status);
    if (status != Success || x->sync_error()) return std::nullopt;
    return out;
  };
  // The same client: the base of the resource ids each window was made with.
  const auto a = client_on_own_connection(owner);
  const auto b = client_on_own_connection(static_cast<Window>(window));
  if (!a || !b) return unexpected(std::string("the display did not name the windows' clients"));
  return a->base == b->base;
}

}  // namespace marlune::platform::linux
