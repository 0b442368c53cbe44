#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/result.h"

namespace marlune {

// Writes `bytes` to `path` whole or not at all: a temporary file in the same folder, flushed to
// disk, then renamed over the old file. `mode` sets the new file's permission bits (e.g. 0600).
// Any thread; blocks on the disk.
Result<void, std::error_code> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                std::optional<unsigned> mode = std::nullopt);

}  // namespace marlune
