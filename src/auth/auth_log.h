#pragma once

#include <spdlog/logger.h>

#include "common/log.h"

namespace marlune::auth {

// "marlune_lib::auth"
spdlog::logger& auth_log();

}  // namespace marlune::auth
