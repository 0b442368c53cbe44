// Shell operations that pages call through the bridge, after the permission check.

#include "shell/gtk_shell_impl.h"
#include "shell/permissions.h"

namespace marlune::shell {
namespace {

using nlohmann::json;

json monitor_json(const Monitor& m) {
  return json{{"name", m.name},
              {"position", {{"x", m.x}, {"y", m.y}}},
              {"size", {{"width", m.width}, {"height", m.height}}},
              {"scaleFactor", m.scale_factor}};
}

// Turns a result that carries no value into a reply: success becomes null, an error keeps its
// text.
CommandReply done(const Result<void, std::string>& r) {
  if (!r) return unexpected(r.error());
  return json(nullptr);
}

// Integers and fractions both come back as double; a numeric string such as "12" counts as
// missing.
Result<double, std::string> number(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return unexpected(std::string("missing number argument: ") + key);
  return it->get<double>();
}

Result<std::string, std::string> text(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return unexpected(std::string("missing text argument: ") + key);
  return it->get<std::string>();
}

}  // namespace

// Returns the answer when it is known at once. An empty optional means `later` was kept and will
// settle the call, so a branch must do one or the other.
std::optional<CommandReply> GtkShell::Impl::page_operation(ShellWindow& caller, const PageRequest& request,
                                                           std::function<void(CommandReply)> later) {
  const std::string& family = request.family;
  const std::string& op = request.operation;
  const json& args = request.args;
  const std::string name = family + "." + op;
  // Checked before any argument is read. The origin can be given as Local because on_page_message
  // has already turned away other pages.
  if (!shell_operation_allowed(caller.config.label, family, op, PageOrigin::Local)) {
    shell_log().warn("refused shell operation {} from {}", name, caller.config.label);
    return unexpected("not allowed: " + name);
  }
  // Taken from the caller's config, never from the message, so the window operations below cannot
  // be aimed at another page's window.
  const std::string label = caller.config.label;

  if (family == "event") {
    if (op == "listen") {
      auto event = text(args, "event");
      if (!event) return unexpected(event.error());
      auto id = args.find("handler");
      if (id == args.end() || !id->is_number_integer()) return unexpected(std::string("missing listener number"));
      // A missing target goes on as null, which leaves the decision to parse_listen_target.
      auto target = parse_listen_target(args.value("target", json(nullptr)));
      if (!target) return unexpected(target.error());
      listeners.add(label, *event, id->get<long long>(), *target);
      return json(id->get<long long>());
    }
    if (op == "listening") {
      // The page has to register its listeners first: page_listens sends the held events at once,
      // and deliver_to drops an event that no listener matches.
      page_listens(caller);
      return json(nullptr);
    }
    if (op == "unlisten") {
      auto event = text(args, "event");
      // The number that listen took as "handler" comes back here as "eventId".
      auto id = args.find("eventId");
      if (!event || id == args.end() || !id->is_number_integer()) return unexpected(std::string("missing listener"));
      listeners.remove(label, *event, id->get<long long>());
      return json(nullptr);
    }
    if (op == "emit" || op == "emit_to") {
      // Page events reach pages only: native listeners take application events from the program.
      auto event = text(args, "event");
      if (!event) return unexpected(event.error());
      // Invalid UTF-8 is replaced, since a strict dump would throw; a missing payload is sent as
      // null.
      const std::string payload = args.value("payload", json(nullptr)).dump(-1, ' ', false, json::error_handler_t::replace);
      if (op == "emit") {
        // No window is named, so the event goes to each window, the sender's included.
        deliver(*event, payload, std::nullopt, std::nullopt);
      } else {
        auto target = text(args, "target");
        if (!target) return unexpected(target.error());
        // The target is passed twice: first as the window the event is about, which picks the
        // listeners, then as the only window to deliver to. A label without a window reaches
        // nobody, yet the reply is still null.
        deliver(*event, payload, *target, *target);
      }
      return json(nullptr);
    }
  }

  if (family == "window") {
    if (op == "set_size") {
      auto w = number(args, "width");
      auto h = number(args, "height");
      if (!w || !h) return unexpected(std::string("missing size"));
      return done(do_set_size(label, *w, *h));
    }
    if (op == "set_position") {
      auto x = number(args, "x");
      auto y = number(args, "y");
      if (!x || !y) return unexpected(std::string("missing position"));
      return done(do_set_position(label, *x, *y));
    }
    if (op == "start_dragging") {
      // Answered once the drag is over, as a native drag returns only when the button is up:
      // the page's look 250 ms later finds the moves of the whole drag.
      if (auto r = do_start_dragging(label); !r) return done(r);
      // Kept only after the drag has started; a failed start is answered at once, as no drag end
      // would follow. If the stored function is dropped uncalled, PageCall settles the call with
      // an error.
      caller.drag_replies.push_back(std::move(later));
      return std::nullopt;
    }
    if (op == "show") return done(do_show(label));
    if (op == "hide") return done(do_hide(label));
    if (op == "set_focus") return done(do_focus(label));
    if (op == "center") return done(do_center(label));
    if (op == "close") {
      // Do not use `caller` after this: if the window is destroyed, on_destroy erases its
      // ShellWindow.
      request_close(caller);
      return json(nullptr);
    }
    if (op == "set_always_on_top") {
      auto it = args.find("alwaysOnTop");
      if (it == args.end() || !it->is_boolean()) return unexpected(std::string("missing alwaysOnTop"));
      return done(do_set_always_on_top(label, it->get<bool>()));
    }
    if (op == "outer_position" || op == "inner_position") {
      auto p = do_outer_position(label);
      if (!p) return unexpected(p.error());
      return json{{"x", p->x}, {"y", p->y}};
    }
    if (op == "inner_size" || op == "outer_size") {
      int w = 0, h = 0;
      gtk_window_get_size(GTK_WINDOW(caller.window), &w, &h);
      // GTK reports logical pixels and the page gets device pixels: 400 by 300 at scale 2 is
      // answered as 800 by 600.
      const int scale = gtk_widget_get_scale_factor(caller.window);
      return json{{"width", w * scale}, {"height", h * scale}};
    }
    if (op == "scale_factor") return json(gtk_widget_get_scale_factor(caller.window));
    // gboolean is an int, so without the cast the page would get 1 or 0 instead of true or false.
    if (op == "is_visible") return json(static_cast<bool>(gtk_widget_get_visible(caller.window)));
    if (op == "is_focused") return json(static_cast<bool>(gtk_window_is_active(GTK_WINDOW(caller.window))));
    // GTK returns null for a window without a title, and a JSON string cannot be built from a null
    // pointer.
    if (op == "title") return json(gtk_window_get_title(GTK_WINDOW(caller.window)) ?: "");
    if (op == "current_monitor") {
      auto m = do_current_monitor(label);
      if (!m) return unexpected(m.error());
      // Finding no monitor is not an error: the page gets null.
      return *m ? monitor_json(**m) : json(nullptr);
    }
    if (op == "available_monitors") {
      // Made an array up front, so that having no monitors gives [] and not null.
      json all = json::array();
      for (const auto& m : monitors()) all.push_back(monitor_json(m));
      return all;
    }
    if (op == "primary_monitor") {
      auto all = monitors();
      // The first entry of monitors() counts as the primary one, so its order matters here.
      return all.empty() ? json(nullptr) : monitor_json(all.front());
    }
  }

  if (family == "opener" && op == "open_url") {
    auto url = text(args, "url");
    if (!url) return unexpected(url.error());
    // The whole address is checked, but the log gets only the part before "?" or "#", and the
    // page's error does not repeat it.
    if (!opener_allows(*url)) {
      shell_log().warn("refused to open {} for {}", loggable_url(*url), label);
      return unexpected(std::string("not allowed to open this address"));
    }
    return done(do_open_url(*url));
  }

  if (family == "app") {
    if (op == "name") return json(std::string(kProductName));
    if (op == "version") return json(std::string(kVersion));
    if (op == "identifier") return json(std::string(kIdentifier));
  }

  // Also reached by a permitted operation that no branch handles, as the family blocks above fall
  // through.
  return unexpected("not supported: " + name);
}

}  // namespace marlune::shell
