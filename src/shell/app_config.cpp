#include "shell/app_config.h"

#include <cstdlib>

#include "shell/assets.h"
#include "shell/shell.h"

namespace marlune::shell {

std::vector<WindowConfig> app_windows() {
  WindowConfig island;
  island.label = std::string(kIsland);
  island.page = std::string(kIslandPage);
  island.title = std::string(kProductName);
  island.size = {428, 200};
  island.resizable = false;
  island.visible = false;
  island.decorations = false;
  island.transparent = true;
  island.always_on_top = true;
  island.skip_taskbar = true;
  // Shown over the application the user dictates into, which must keep the focus throughout.
  island.focusable = false;
  // The trigger key may show it before its page has loaded: the first dictation's events wait.
  island.events_wait_for_page = true;

  WindowConfig dashboard;
  dashboard.label = std::string(kDashboard);
  dashboard.page = std::string(kDashboardPage);
  dashboard.title = std::string(kProductName);
  dashboard.size = {920, 640};
  dashboard.min_size = LogicalSize{760, 520};
  // The start-up restore may finish before the page listens: its events wait too.
  dashboard.events_wait_for_page = true;
  return {island, dashboard};
}

bool dev_server_requested() {
  const char* v = std::getenv("MARLUNE_DEV_SERVER");
  return MARLUNE_DEV_SERVER_BUILT || (v != nullptr && *v != '\0' && std::string_view(v) != "0");
}

std::string_view page_origin(const std::optional<std::string>& dev_server) {
  return dev_server ? std::string_view(*dev_server) : kPageOrigin;
}

std::string page_url(const WindowConfig& window, const std::optional<std::string>& dev_server) {
  if (window.page.find("://") != std::string::npos) return window.page;
  return std::string(page_origin(dev_server)) + window.page;
}

}  // namespace marlune::shell
