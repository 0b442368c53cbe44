#include "platform/linux/gtk_clipboard.h"

#include <gtk/gtk.h>

#include <array>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "platform/linux/x_display.h"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/extensions/XRes.h>

namespace marlune::platform::linux {

struct GtkClipboard::State {
  struct Offered {
    std::uint64_t generation = 0;  // of the latest set_text
    std::uint64_t fetches = 0;     // of that generation
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::array<Offered, 2> offered;  // by Selection

  Offered& of(Selection which) { return offered[static_cast<std::size_t>(which)]; }
};

namespace {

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

// These are GTK's callbacks; they must not throw.
struct GtkClipboardCallbacks {
  static void get(::GtkClipboard*, GtkSelectionData* data, guint, gpointer user) noexcept {
    auto* offer = static_cast<Offer*>(user);
    gtk_selection_data_set_text(data, offer->text.c_str(), static_cast<gint>(offer->text.size()));
    if (auto s = offer->state.lock()) {
      std::lock_guard lock(s->mutex);
      auto& offered = s->of(offer->which);
      if (offered.generation == offer->generation) ++offered.fetches;
      s->changed.notify_all();
    }
  }
  static void clear(::GtkClipboard*, gpointer user) noexcept { delete static_cast<Offer*>(user); }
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
GtkClipboard::~GtkClipboard() = default;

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
  }
  auto offer = [text, which, generation, weak = std::weak_ptr<State>(state_)]() -> bool {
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

std::uint64_t GtkClipboard::fetch_count(Selection which) {
  std::lock_guard lock(state_->mutex);
  return state_->of(which).fetches;
}

bool GtkClipboard::wait_for_fetch(Selection which, std::uint64_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->of(which).fetches > seen; });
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
  // The client that created each window, by the base of its resource ids.
  const auto client_of = [&](XID id) -> std::optional<XID> {
    XResClientIdSpec spec{id, XRES_CLIENT_ID_XID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    x->clear_error();
    const Status status = XResQueryClientIds(d, 1, &spec, &count, &values);
    std::optional<XID> base;
    if (status == Success && !x->sync_error())
      for (long i = 0; i < count && !base; ++i)
        if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_XID) base = values[i].spec.client;
    XResClientIdsDestroy(count, values);
    return base;
  };
  const auto a = client_of(owner);
  const auto b = client_of(static_cast<XID>(window));
  if (!a || !b) return unexpected(std::string("the display did not name the windows' clients"));
  return *a == *b;
}

}  // namespace marlune::platform::linux
