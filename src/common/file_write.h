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

// Creates `dir` (and its missing parents) owner-only, 0700, and narrows it to that when it was
// made earlier with a wider mode. A link or a non-folder in its place fails. Any thread.
Result<void, std::error_code> make_private_dir(const std::filesystem::path& dir);

// Narrows the regular file at `path` to 0600 when it is wider; a missing file or anything else
// than a regular file is left alone. Any thread.
Result<void, std::error_code> make_private_file(const std::filesystem::path& path);

}  // namespace marlune
