#include "common/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace marlune {
namespace {

class NotRegularCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file"; }
  std::string message(int) const override { return "not a regular file"; }
};

std::error_code not_regular() {
  static const NotRegularCategory category;
  return {1, category};
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string, std::error_code> read_regular_file(const std::filesystem::path& path) {
  // Non-blocking, so that opening a FIFO returns at once; the type is judged on what was opened.
  Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (f.fd < 0) return unexpected(errno_code());
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return unexpected(errno_code());
  if (S_ISDIR(st.st_mode)) return unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return unexpected(not_regular());

  std::string text;
  // One byte more than the size, so the end shows without growing the buffer; a file that
  // grows while it is read is read to its end.
  text.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == text.size()) text.resize(text.size() * 2);
    const ssize_t n = ::read(f.fd, text.data() + have, text.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno_code());
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  text.resize(have);
  return text;
}

}  // namespace marlune
