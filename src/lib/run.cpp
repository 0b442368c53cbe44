#include "lib/run.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "analytics/analytics.h"
#include "common/build_config.h"
#include "common/log.h"
#include "common/uuid.h"
#include "history/history_db.h"
#include "lib/fatal.h"
#include "lib/logging.h"
#include "settings/settings.h"

namespace marlune {
namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
}

// $LANG when set and valid text, else "unknown"; an empty value stays empty.
std::string launch_locale() {
  const char* v = std::getenv("LANG");
  if (v == nullptr) return "unknown";
  std::string s(v);
  try {
    (void)nlohmann::json(s).dump();
  } catch (const std::exception&) {
    return "unknown";
  }
  return s;
}

// An unreadable file is kept aside for the user before the defaults replace it.
void keep_unreadable_settings(const settings::SettingsError& error) {
  auto path = settings::Settings::config_path();
  if (!path) return;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*path, ec)) return;
  auto bad = path->string() + ".bad";
  std::filesystem::rename(*path, bad, ec);
  if (ec) {
    log::app().warn("Settings file could not be read ({}); keeping it aside failed: {}", error.message(),
                    ec.message());
  } else {
    log::app().warn("Settings file could not be read ({}); kept as {}", error.message(), bad);
  }
}

}  // namespace

int run(int argc, char** argv) {
  init_logger(log_dir());

  auto loaded = settings::Settings::load();
  settings::Settings settings;
  if (loaded) {
    settings = std::move(*loaded);
  } else {
    keep_unreadable_settings(loaded.error());
  }

  auto history = history::HistoryDb::open();
  if (!history) fatal(fmt::format("Failed to open history database: {}", history.error()));

  const bool first_launch = !settings.device_id.has_value();
  if (first_launch) {
    auto id = new_uuid_v4();
    log::app().info("[Analytics] Generated new device_id: {}", id.substr(0, 8));
    settings.device_id = id;
    (void)settings.save();
  }

  analytics::init(env_or("MARLUNE_ANALYTICS_KEY", build::kAnalyticsKey),
                  env_or("MARLUNE_ANALYTICS_HOST", build::kAnalyticsHost), *settings.device_id, "linux",
                  build::kAppVersion, launch_locale());
  if (!settings.analytics_enabled) analytics::set_enabled(false);
  analytics::track("app_opened", {{"is_first_launch", first_launch}});
  return 0;
}

}  // namespace marlune
