// The yardstick of the idle benchmark: an empty GTK 3 program with the real program's two
// windows, each holding a WebKitGTK view (the second related to the first, so they share a web
// process): a 920 × 640 window shown with a trivial page, and a 428 × 200 transparent,
// undecorated one realized but not shown, as the island waits between dictations.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kDashboardPage =
    "<!doctype html><html><body style=\"margin:0;background:#0f0f17;color:#e0e0e8;font:14px sans-serif\">"
    "<p style=\"padding:24px\">Empty page</p></body></html>";
constexpr const char* kIslandPage = "<!doctype html><html><body style=\"background:transparent\"></body></html>";

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* dashboard = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(dashboard), 920, 640);
  GtkWidget* first = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(dashboard), first);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(first), kDashboardPage, nullptr);

  GtkWidget* island = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(island), 428, 200);
  gtk_window_set_decorated(GTK_WINDOW(island), FALSE);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(island))) gtk_widget_set_visual(island, rgba);
  gtk_widget_set_app_paintable(island, TRUE);
  GtkWidget* second = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first, nullptr));
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(second), &clear);
  gtk_container_add(GTK_CONTAINER(island), second);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(second), kIslandPage, nullptr);
  gtk_widget_realize(island);

  gtk_widget_show_all(dashboard);
  gtk_main();
  return 0;
}
