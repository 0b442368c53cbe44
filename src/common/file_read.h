#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "common/result.h"

namespace marlune {

// The whole content of the regular file at `path` (symlinks followed). Anything else — a
// directory, a FIFO, a device, a socket — is refused before a byte is read, so a stray special
// file can neither block the caller nor feed it without end. Any thread; blocks on the disk.
Result<std::string, std::error_code> read_regular_file(const std::filesystem::path& path);

}  // namespace marlune
