#include "common/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace marlune {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

Result<void, std::error_code> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                std::optional<unsigned> mode) {
  std::string tmpl = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return unexpected(last_error());
  auto fail = [&](std::error_code ec) -> Result<void, std::error_code> {
    close(fd);
    unlink(tmpl.c_str());
    return unexpected(ec);
  };
  // mkstemp makes 0600; ordinary files get the usual 0666 less the umask.
  mode_t bits = 0;
  if (mode) {
    bits = static_cast<mode_t>(*mode);
  } else {
    mode_t mask = umask(0);
    umask(mask);
    bits = 0666 & ~mask;
  }
  if (fchmod(fd, bits) != 0) return fail(last_error());
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    written += static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0) return fail(last_error());
  if (close(fd) != 0) {
    auto ec = last_error();
    unlink(tmpl.c_str());
    return unexpected(ec);
  }
  if (rename(tmpl.c_str(), path.c_str()) != 0) {
    auto ec = last_error();
    unlink(tmpl.c_str());
    return unexpected(ec);
  }
  return {};
}

}  // namespace marlune
