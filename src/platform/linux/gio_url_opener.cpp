#include "platform/linux/gio_url_opener.h"

#include <gio/gio.h>

#include <memory>
#include <string>

namespace marlune::platform {

Result<void, std::string> GioUrlOpener::open(std::string_view url) {
  std::string uri(url);
  if (!uri.empty() && uri.front() == '/') {
    std::unique_ptr<char, decltype(&g_free)> file_uri(g_filename_to_uri(uri.c_str(), nullptr, nullptr), g_free);
    if (!file_uri) return unexpected(std::string("not a valid path"));
    uri = file_uri.get();
  }
  std::unique_ptr<GAppLaunchContext, decltype(&g_object_unref)> context(g_app_launch_context_new(), g_object_unref);
  for (const auto& name : withheld_) g_app_launch_context_unsetenv(context.get(), name.c_str());
  // A browser started from a development run would hand the run's addresses (its pages, its
  // servers) to every marlune:// start it makes later: none of the program's own variables go.
  std::unique_ptr<gchar*, decltype(&g_strfreev)> environment(g_get_environ(), g_strfreev);
  for (gchar** entry = environment.get(); *entry; ++entry) {
    const std::string_view variable(*entry);
    if (!variable.starts_with("MARLUNE_")) continue;
    const std::string name(variable.substr(0, variable.find('=')));
    g_app_launch_context_unsetenv(context.get(), name.c_str());
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), context.get(), &error)) {
    std::string message = error ? error->message : "no handler";
    g_clear_error(&error);
    return unexpected(message);
  }
  return {};
}

}  // namespace marlune::platform
