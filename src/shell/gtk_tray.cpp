// The menu-bar icon: an Ayatana indicator (which falls back to an XEmbed tray icon by itself).

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include "common/file_write.h"
#include "shell/gtk_shell_impl.h"
#include "shell/single_instance.h"

namespace marlune::shell {

// The program's own small images, embedded like the pages.
const AssetTable& shell_resources();

namespace {

constexpr std::string_view kTrayIconKey = "/marlune-32.png";
// The window icon at the sizes window managers and task switchers pick from.
constexpr std::string_view kWindowIconKeys[] = {"/marlune-16.png", "/marlune-32.png", "/marlune-48.png",
                                               "/marlune-128.png", "/marlune-256.png"};
constexpr const char* kTrayIconName = "marlune-tray";

struct ItemContext {
  GtkShell::Impl* impl;
  std::string id;
};

}  // namespace

struct GtkShell::Impl::Tray {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::map<std::string, GtkWidget*, std::less<>> items;
  std::function<void(const std::string&)> on_item;
  ~Tray() {
    if (indicator) g_object_unref(indicator);
    if (menu) gtk_widget_destroy(menu);
  }
};

namespace {

// The program's icon, decoded; null when the embedded image is unreadable.
GdkPixbuf* decode_icon(const std::optional<std::string>& png) {
  if (!png) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr))
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (pixbuf) g_object_ref(pixbuf);
  else gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  return pixbuf;
}

void add_to_icon_search_path(const std::string& dir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  gchar** path = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &path, &count);
  bool found = false;
  for (gint i = 0; i < count && !found; ++i) found = g_strcmp0(path[i], dir.c_str()) == 0;
  g_strfreev(path);
  if (!found) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

}  // namespace

void set_default_window_icon() {
  GList* icons = nullptr;
  for (auto key : kWindowIconKeys)
    if (GdkPixbuf* icon = decode_icon(shell_resources().get(key))) icons = g_list_append(icons, icon);
  if (icons) gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

Result<void, std::string> GtkShell::Impl::do_set_menu_bar_icon(MenuBarIcon icon) {
  auto png = shell_resources().get(kTrayIconKey);
  GdkPixbuf* decoded = decode_icon(png);
  if (!decoded) return unexpected(std::string("Failed to load tray icon"));
  g_object_unref(decoded);

  // Indicators take icons by name from a folder.
  auto dir = instance_dir();
  if (!dir) return unexpected("Failed to load tray icon: " + dir.error());
  const auto icon_dir = *dir / "icons";
  std::error_code ec;
  std::filesystem::create_directories(icon_dir, ec);
  if (auto w = write_file_atomic(icon_dir / (std::string(kTrayIconName) + ".png"), *png); !w)
    return unexpected(std::string("Failed to load tray icon: cannot write its file"));

  auto tray = std::unique_ptr<Tray, void (*)(Tray*)>(new Tray, [](Tray* t) { delete t; });
  tray->on_item = std::move(icon.on_item);
  tray->menu = gtk_menu_new();
  g_object_ref_sink(tray->menu);
  for (const auto& item : icon.items) {
    GtkWidget* widget = item.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
    if (!item.id.empty()) {
      g_signal_connect_data(
          widget, "activate",
          G_CALLBACK(+[](GtkMenuItem*, gpointer p) noexcept {
            auto* c = static_cast<ItemContext*>(p);
            if (!c->impl->tray || !c->impl->tray->on_item) return;
            try {
              c->impl->tray->on_item(c->id);
            } catch (const std::exception& e) {
              shell_log().error("menu item {} failed: {}", c->id, e.what());
            }
          }),
          new ItemContext{this, item.id}, [](gpointer p, GClosure*) { delete static_cast<ItemContext*>(p); },
          static_cast<GConnectFlags>(0));
      tray->items[item.id] = widget;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), widget);
  }
  gtk_widget_show_all(tray->menu);

  // The indicator's XEmbed fallback looks for its icon folder in the theme's search path and reads
  // one entry past the end of that array when the folder is missing; with the folder already
  // there it stops at it.
  add_to_icon_search_path(icon_dir);
  tray->indicator = app_indicator_new_with_path("marlune", kTrayIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                icon_dir.c_str());
  if (!tray->indicator) return unexpected(std::string("cannot create the menu-bar icon"));
  // The title is what hosts show on hover; no label text beside the icon.
  app_indicator_set_title(tray->indicator, icon.tooltip.c_str());
  app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  this->tray = std::move(tray);
  return {};
}

bool GtkShell::Impl::do_activate_menu_item(std::string_view id) {
  if (!tray) return false;
  auto it = tray->items.find(id);
  if (it == tray->items.end()) return false;
  gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
  return true;
}

}  // namespace marlune::shell
