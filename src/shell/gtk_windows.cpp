// Window operations on the main thread: show, hide, place, drag and the monitors.

#include <cmath>

#include "shell/gtk_shell_impl.h"

namespace marlune::shell {

std::string not_found(std::string_view label) { return "window not found: " + std::string(label); }

// GDK reports geometry in logical pixels, while Monitor promises physical ones, so position and
// size are both multiplied by the integer scale: a monitor at x 1920, 1920 wide, with scale 2
// comes out as x 3840, width 3840.
Monitor monitor_info(GdkMonitor* m, int index) {
  GdkRectangle g{};
  gdk_monitor_get_geometry(m, &g);
  const int scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  Monitor out;
  // `index` serves only as a fallback name when the model is null or empty: index 1 gives
  // "monitor-1".
  out.name = model && *model ? model : "monitor-" + std::to_string(index);
  out.x = g.x * scale;
  out.y = g.y * scale;
  out.width = g.width * scale;
  out.height = g.height * scale;
  out.scale_factor = scale;
  return out;
}

Result<void, std::string> GtkShell::Impl::do_show(std::string_view label) {
  auto* w = find(label);
  if (!w) return unexpected(not_found(label));
  gtk_widget_show_all(w->window);
  return {};
}

Result<void, std::string> GtkShell::Impl::do_hide(std::string_view label) {
  auto* w = find(label);
  if (!w) return unexpected(not_found(label));
  gtk_widget_hide(w->window);
  return {};
}

Result<void, std::string> GtkShell::Impl::do_focus(std::string_view label) {
  auto* w = find(label);
  if (!w) return unexpected(not_found(label));
  gtk_window_present_with_time(GTK_WINDOW(w->window), gtk_get_current_event_time());
  // Presenting raises the window; keyboard focus inside it must still go to the web view for keys
  // to reach the page.
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
  return {};
}

Result<void, std::string> GtkShell::Impl::do_set_size(std::string_view label, double width, double height) {
  auto* w = find(label);
  if (!w) return unexpected(not_found(label));
  // Written as a negated conjunction so that NaN, which fails every comparison, is refused too.
  // The upper bound keeps the rounded values well inside int.
  if (!(width >= 1 && height >= 1 && width < 100000 && height < 100000)) return unexpected(std::string("invalid window size"));
  const int cw = static_cast<int>(std::lround(width));
  const int ch = static_cast<int>(std::lround(height));
  if (!w->config.resizable) {
    // Fixed for the user: the hints follow each size the program sets.
    GdkGeometry hints{};
    // Equal minimum and maximum pin the size. They must change before the resize below, because
    // GTK clamps a requested size to the current hints: with a height still pinned at 40, a
    // request for 200 would stay at 40.
    hints.min_width = hints.max_width = cw;
    hints.min_height = hints.max_height = ch;
    gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  gtk_window_resize(GTK_WINDOW(w->window), cw, ch);
  return {};
}

// Takes logical pixels, unlike the physical ones do_outer_position returns: at scale 2, a position
// read there as 200 has to be passed here as 100. Negative coordinates are accepted.
Result<void, std::string> GtkShell::Impl::do_set_position(std::string_view label, double x, double y) {
  auto* w = find(label);
  if (!w) return unexpected(not_found(label));
  // Rounding NaN or infinity to an integer has no defined result, so both are refused first.
  if (!std::isfinite(x) || !std::isfinite(y)) return unexpected(std::string("invalid window position"));
  gtk_window_move(GTK_WINDOW(w->window), static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
  return {};
}

Result<void, std::string> GtkShell::Impl::do_center(std::string_view label) {
  auto* w = find(label);
  if (!w) return unexpected(not_found(label));
  GdkDisplay* display = gdk_display_get_default();
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  // A window not yet realized has no GdkWindow to locate, so the primary monitor stands in; a
  // display may name no primary, and then the first monitor is used.
  GdkMonitor* m = gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  if (!m) return unexpected(std::string("no monitor"));
  GdkRectangle area{};
  gdk_monitor_get_workarea(m, &area);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  // The work area leaves out panels and need not start at 0, hence the added origin: an area at x
  // 1920, 1920 wide, puts a 400 wide window at 1920 + 760 = 2680. A window larger than the area
  // gets a negative offset and overhangs both sides alike.
  gtk_window_move(GTK_WINDOW(w->window), area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  return {};
}

Result<PhysicalPosition, std::string> GtkShell::Impl::do_outer_position(std::string_view label) {
  auto* w = find(label);
  if (!w) return unexpected(not_found(label));
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  if (!gdk) return unexpected(std::string("window not realized"));
  GdkRectangle frame{};
  // The frame extents include the window manager's decorations, which makes this the outer
  // position; GDK gives it in logical pixels.
  gdk_window_get_frame_extents(gdk, &frame);
  const int scale = gdk_window_get_scale_factor(gdk);
  return PhysicalPosition{frame.x * scale, frame.y * scale};
}

Result<void, std::string> GtkShell::Impl::do_start_dragging(std::string_view label) {
  auto* w = find(label);
  if (!w) return unexpected(not_found(label));
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return unexpected(std::string("no pointer"));
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  if (!w->config.focusable) {
    // Unmanaged: no window manager takes the move, so the window follows the pointer itself.
    int wx = 0, wy = 0;
    gtk_window_get_position(GTK_WINDOW(w->window), &wx, &wy);
    // The grip is the pointer's offset inside the window, kept constant through the drag: pointer
    // at 500,300 and window at 450,280 give 50,20, so a pointer at 600,310 later puts the window
    // at 550,290.
    watch_drag_end(*w, pointer, GdkPoint{x - wx, y - wy});
    return {};
  }
  // Button 1 is the one watch_drag_end polls for, so the two must agree.
  gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, gtk_get_current_event_time());
  watch_drag_end(*w, pointer);
  return {};
}

namespace {

// State of one drag watch, freed with its source. It keeps the window's label, not its address,
// and looks the window up again on each tick.
struct DragWatch {
  GtkShell::Impl* impl;
  std::string label;
  GdkDevice* pointer;
  gint64 deadline_us;
  std::optional<GdkPoint> grip;
};

constexpr guint kDragPollMs = 30;
// Ten minutes, in microseconds to match g_get_monotonic_time; it ends a watch that never sees the
// button come up.
constexpr gint64 kDragWatchLimitUs = G_GINT64_CONSTANT(600) * G_USEC_PER_SEC;

}  // namespace

// The window manager holds the pointer while it moves the window, so the page hears nothing
// when the button comes up, and some window managers (openbox) tell the window where it went
// only at the end. The position and the button state are read every 30 ms until the button is
// up: the page hears of each move as it happens, then gets "window://drag-ended".
void GtkShell::Impl::watch_drag_end(ShellWindow& w, GdkDevice* pointer, std::optional<GdkPoint> grip) {
  // One watch per window: a second start during a drag joins the running one, and its grip and a
  // new deadline are not taken over.
  if (w.drag_watch) return;
  // The window owns the source, so the source never outlives the window or the shell.
  w.drag_watch = OwnedSource::attach(
      g_timeout_source_new(kDragPollMs),
      [](gpointer p) noexcept -> gboolean {
        auto* watch = static_cast<DragWatch*>(p);
        ShellWindow* win = watch->impl->find(watch->label);
        if (!win || !win->window) return G_SOURCE_REMOVE;
        if (watch->grip) {
          int x = 0, y = 0;
          gdk_device_get_position(watch->pointer, nullptr, &x, &y);
          gtk_window_move(GTK_WINDOW(win->window), x - watch->grip->x, y - watch->grip->y);
        }
        // Comes before the end check, so the last movement is noted before the page hears that the
        // drag ended.
        watch->impl->note_position(*win);
        GdkWindow* gdk = gtk_widget_get_window(win->window);
        GdkModifierType mask{};
        if (gdk) gdk_device_get_state(watch->pointer, gdk, nullptr, &mask);
        // The watch goes on only while the window is realized, the button is down and the deadline
        // lies ahead; without a GdkWindow the mask stays empty and the drag counts as ended.
        if (gdk && (mask & GDK_BUTTON1_MASK) && g_get_monotonic_time() < watch->deadline_us) return G_SOURCE_CONTINUE;
        watch->impl->deliver("window://drag-ended", "null", watch->label, std::nullopt);
        // Moved into a local first, so a reply that starts another drag cannot change the list
        // being walked.
        auto replies = std::exchange(win->drag_replies, {});
        // Frees `watch`.
        win->drag_watch.reset();
        // Runs after the reset, so a drag started from a reply finds no watch in the way and can
        // attach its own.
        for (auto& reply : replies) reply(nlohmann::json(nullptr));
        return G_SOURCE_REMOVE;
      },
      new DragWatch{this, w.config.label, pointer, g_get_monotonic_time() + kDragWatchLimitUs, grip},
      [](gpointer p) { delete static_cast<DragWatch*>(p); });
}

Result<void, std::string> GtkShell::Impl::do_set_always_on_top(std::string_view label, bool on) {
  auto* w = find(label);
  if (!w) return unexpected(not_found(label));
  gtk_window_set_keep_above(GTK_WINDOW(w->window), on);
  return {};
}

void GtkShell::Impl::request_close(ShellWindow& w) {
  if (w.hides_on_close) {
    gtk_widget_hide(w.window);
    return;
  }
  // Acts like the window's close button: GTK queues a delete event, so the window still exists
  // when this returns.
  gtk_window_close(GTK_WINDOW(w.window));
}

std::vector<Monitor> GtkShell::Impl::monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) out.push_back(monitor_info(gdk_display_get_monitor(display, i), i));
  return out;
}

Result<std::optional<Monitor>, std::string> GtkShell::Impl::do_current_monitor(std::string_view label) {
  auto* w = find(label);
  if (!w) return unexpected(not_found(label));
  GdkDisplay* display = gdk_display_get_default();
  // Creates the GdkWindow of a window that was never shown, so the lookup below has one to work
  // with.
  gtk_widget_realize(w->window);
  GdkMonitor* m = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(w->window));
  // No monitor is an empty success, not an error.
  if (!m) return std::optional<Monitor>{};
  // The index is searched for only so that the fallback name, and with it the whole Monitor,
  // equals the entry monitors() gives.
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
    if (gdk_display_get_monitor(display, i) == m) return std::optional<Monitor>(monitor_info(m, i));
  return std::optional<Monitor>(monitor_info(m, 0));
}

}  // namespace marlune::shell
