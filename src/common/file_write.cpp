/*
 * Replaces files atomically and narrows folders and files to their owner. write_file_atomic
 * prepares a temporary file completely, with permissions, content and flush, before a rename makes
 * it visible, so a reader of the path finds either the old content or the new. Each failure before
 * that removes the temporary file and leaves the old one untouched. The two make_private functions
 * look at the path itself with lstat and change permissions only where group or others have some.
 */
#include "common/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "common/file_read.h"

namespace marlune {
namespace {

// The umask can only be read by setting it, and while it is 0 any other thread's new file is
// world-writable; so read it from the kernel's status file and fall back to the swap only
// without /proc.
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) != 0) continue;
    try {
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
    } catch (const std::exception&) {
      break;
    }
  }
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

Result<void, std::error_code> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                std::optional<unsigned> mode) {
  // "user.json" becomes ".user.json.XXXXXX" beside it, since rename cannot cross file systems;
  // mkstemp fills in the X's in place, so tmpl then holds the real name.
  std::string tmpl = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return unexpected(errno_code());
  // Only for use while fd is open. The error code is built by the caller beforehand, since close
  // and unlink may change errno.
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
    bits = 0666 & ~current_umask();
  }
  // Set before the first byte is written, so the content is not exposed under other permissions.
  // fchmod ignores the umask, hence the masking above: 0666 with umask 0022 gives 0644.
  if (fchmod(fd, bits) != 0) return fail(errno_code());
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_code());
    }
    written += static_cast<std::size_t>(n);
  }
  // Must come before the rename, or a crash could leave the final name on a file whose data never
  // reached the disk.
  if (fsync(fd) != 0) return fail(errno_code());
  // Not routed through fail, which would close the descriptor a second time, when another thread
  // may already have been given its number.
  if (close(fd) != 0) {
    auto ec = errno_code();
    unlink(tmpl.c_str());
    return unexpected(ec);
  }
  if (rename(tmpl.c_str(), path.c_str()) != 0) {
    auto ec = errno_code();
    unlink(tmpl.c_str());
    return unexpected(ec);
  }
  return {};
}

Result<void, std::error_code> make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return unexpected(ec);
  }
  // An existing entry is accepted here and judged by the lstat below, which sees a link as a link.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return unexpected(errno_code());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return unexpected(errno_code());
  if (!S_ISDIR(st.st_mode)) return unexpected(std::make_error_code(std::errc::not_a_directory));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return unexpected(errno_code());
  return {};
}

Result<void, std::error_code> make_private_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return unexpected(errno_code());
  }
  // 0644 & 077 is 044, so it is narrowed; 0400 gives 0 and stays as it is.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return {};
  if (::chmod(path.c_str(), 0600) != 0) return unexpected(errno_code());
  return {};
}

}  // namespace marlune
