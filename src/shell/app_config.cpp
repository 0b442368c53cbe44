#include "shell/app_config.h"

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

std::string page_url(const WindowConfig& window) {
  if (window.page.find("://") != std::string::npos) return window.page;
  return std::string(kPageOrigin) + window.page;
}

}  // namespace marlune::shell
