#pragma once

// Bodies of the commands of the log file: where it is, and opening its folder. Each runs on the
// thread the dispatcher gives it.

#include <filesystem>
#include <string>

#include "lib/commands/commands.h"

namespace marlune::commands {

CommandResult get_log_path(const CommandContext& c, const CommandArgs& a);
CommandResult open_log_dir(const CommandContext& c, const CommandArgs& a);

// "file://" URI of a local path, its bytes percent-encoded.
std::string file_uri(const std::filesystem::path& path);

}  // namespace marlune::commands
