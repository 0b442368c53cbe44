// The yardstick of the idle benchmark: an empty GTK 3 program with two windows, each holding a
// WebKitGTK view (the second related to the first, so they share a web process), realized but
// not shown, as the real program keeps its windows between dictations.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebView* first = nullptr;
  for (int i = 0; i < 2; ++i) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    GtkWidget* view = first ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first, nullptr))
                            : webkit_web_view_new();
    if (!first) first = WEBKIT_WEB_VIEW(view);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><body></body></html>", nullptr);
    gtk_widget_realize(window);
    gtk_widget_realize(view);
  }
  gtk_main();
  return 0;
}
