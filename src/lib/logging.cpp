#include "lib/logging.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "common/log.h"
#include "common/paths.h"

namespace marlune {

std::filesystem::path log_dir() {
  std::filesystem::path base;
  if (auto d = paths::data_dir()) {
    base = *d;
  } else if (auto c = paths::config_dir()) {
    base = *c;
  } else {
    base = ".";
  }
  return base / "marlune" / "logs";
}

void rotate_if_large(const std::filesystem::path& file) {
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);
  if (!ec && size >= kLogRotateBytes) std::filesystem::rename(file, file.string() + ".old", ec);
}

std::filesystem::path init_logger(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const auto file = dir / "marlune.log";
  rotate_if_large(file);

  log::add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  try {
    log::add_sink(std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false));
  } catch (const std::exception&) {
    // Logging goes to standard error only.
  }
  log::app().info("─── MarLune started ───");
  log::app().info("Log file: {}", file.string());
  return file;
}

}  // namespace marlune
