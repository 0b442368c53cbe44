#pragma once

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/result.h"

namespace marlune {

// The whole content of the regular file at `path` (symlinks followed). Anything else — a
// directory, a FIFO, a device, a socket — is refused before a byte is read, so a stray special
// file can neither block the caller nor feed it without end. Any thread; blocks on the disk.
Result<std::string, std::error_code> read_regular_file(const std::filesystem::path& path);

// errno as an error code, read right after the call that set it.
inline std::error_code errno_code() { return {errno, std::generic_category()}; }

}  // namespace marlune
