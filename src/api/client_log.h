#pragma once

#include <spdlog/logger.h>

namespace marlune::api::marlune {

// "marlune_lib::api::marlune". Any thread.
spdlog::logger& client_log();

}  // namespace marlune::api::marlune
