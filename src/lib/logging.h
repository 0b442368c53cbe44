#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <spdlog/sinks/sink.h>

#include "common/result.h"

namespace marlune {

// Files above this size are moved aside at start-up.
inline constexpr std::uintmax_t kLogRotateBytes = 5'242'881;
// While the program runs the file is moved aside once it would pass this size; the newest
// kLogRotatedFiles copies are kept as "<file>.1" (newest) to "<file>.5".
inline constexpr std::uintmax_t kLogRunningRotateBytes = 10'485'760;
inline constexpr int kLogRotatedFiles = 5;

// <data dir>/marlune/logs (else the configuration directory, else "."); computed, not created.
std::filesystem::path log_dir();

// Moves `file` to "<file>.old" (replacing it) when it holds kLogRotateBytes or more. Errors are
// ignored.
void rotate_if_large(const std::filesystem::path& file);

// The log file as an output: opened for appending, created owner-only and narrowed to 0600
// when it was wider. Refused, saying why, unless its folder is this user's and owner-only and
// what it opens is a regular file of this user's: a link, a FIFO, a device or a folder in its
// place is refused without following or waiting. Once the file would pass `max_bytes` it is
// moved to "<file>.1", the older copies one up, the one past `keep` dropped, and a new file is
// started; should that fail, lines go to standard error alone until a later line can reopen it.
// Any thread.
Result<std::shared_ptr<spdlog::sinks::sink>, std::string> open_log_file(
    const std::filesystem::path& file, std::uintmax_t max_bytes = kLogRunningRotateBytes, int keep = kLogRotatedFiles);

// Creates the folder owner-only (0700, narrowed when it was wider), rotates "marlune.log" to
// "marlune.log.old" when it is too large, narrows the old copies to 0600, opens the file for
// appending and installs standard error plus the file as the log outputs. When the folder is not
// this user's alone or the file cannot be opened safely, logs go to standard error only, and one
// WARN line after the first two says why. Returns the file's path (also when it was not opened).
// Main thread, once at start-up.
std::filesystem::path init_logger(const std::filesystem::path& dir);

}  // namespace marlune
