#pragma once

#include <filesystem>
#include <optional>

namespace marlune::paths {

// The user's home: $HOME when set and not empty, else the account database. Any thread.
std::optional<std::filesystem::path> home_dir();

// $XDG_CONFIG_HOME (absolute), else ~/.config. Any thread.
std::optional<std::filesystem::path> config_dir();

// $XDG_DATA_HOME (absolute), else ~/.local/share. Any thread.
std::optional<std::filesystem::path> data_dir();

// $XDG_RUNTIME_DIR when set, else none. Any thread.
std::optional<std::filesystem::path> runtime_dir();

// The program's own folder under the configuration directory ("marlune"); not created here.
std::optional<std::filesystem::path> app_config_dir();

}  // namespace marlune::paths
