#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace marlune {

// Files above this size are moved aside at start-up.
inline constexpr std::uintmax_t kLogRotateBytes = 5'242'881;

// <data dir>/marlune/logs (else the configuration directory, else "."); computed, not created.
std::filesystem::path log_dir();

// Moves `file` to "<file>.old" (replacing it) when it holds kLogRotateBytes or more. Errors are
// ignored.
void rotate_if_large(const std::filesystem::path& file);

// Creates the folder, rotates "marlune.log" to "marlune.log.old" when it is too large, opens it
// for appending and installs standard error plus the file as the log outputs. Returns the file's
// path (also when it could not be opened). Main thread, once at start-up.
std::filesystem::path init_logger(const std::filesystem::path& dir);

}  // namespace marlune
