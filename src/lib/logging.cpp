#include "lib/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "common/file_write.h"
#include "common/log.h"
#include "common/paths.h"

namespace marlune {
namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// The folder, opened without following a link, when it is this user's and no one else's: only
// then can no other user put a link or a file of theirs where the log goes. -1 and why otherwise.
int open_own_folder(const std::filesystem::path& dir, std::string& why) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    why = fmt::format("{} cannot be opened as a folder ({})", dir.string(), errno_text(errno));
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    why = fmt::format("{} cannot be read ({})", dir.string(), errno_text(errno));
  } else if (st.st_uid != ::geteuid()) {
    why = fmt::format("{} belongs to another user", dir.string());
  } else if ((st.st_mode & 077) != 0) {
    why = fmt::format("{} is open to other users", dir.string());
  } else {
    return fd;
  }
  ::close(fd);
  return -1;
}

// Appends lines with one write each, so a line is in the file as soon as it is logged. Every
// step goes through the folder it was opened in, never its path again.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LogFileSink(int dir_fd, std::string name, int fd, std::uintmax_t size, std::uintmax_t max_bytes, int keep)
      : dir_fd_(dir_fd), name_(std::move(name)), fd_(fd), size_(size), max_bytes_(max_bytes), keep_(keep) {}
  ~LogFileSink() override {
    if (fd_ >= 0) ::close(fd_);
    ::close(dir_fd_);
  }

  // Opens `name` in the folder for appending without ever waiting on a special file or following
  // a link; only a regular file of this user's is kept. -1 and why otherwise.
  static int open_file(int dir_fd, const std::string& name, std::uintmax_t& size, std::string& why) {
    const int fd = ::openat(dir_fd, name.c_str(),
                            O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, 0600);
    if (fd < 0) {
      why = errno == ELOOP ? name + " is a symbolic link" : fmt::format("{} cannot be opened ({})", name, errno_text(errno));
      return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      why = name + " is not a regular file";
    } else if (st.st_uid != ::geteuid()) {
      why = name + " belongs to another user";
    } else {
      if ((st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      size = static_cast<std::uintmax_t>(st.st_size);
      return fd;
    }
    ::close(fd);
    return -1;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    // Without a file (its reopen after a rotation failed) the line goes to standard error alone,
    // and the next line tries again; nothing is rotated meanwhile, so the kept copies stay.
    if (fd_ < 0 && !reopen()) return;
    if (size_ > 0 && size_ + buf.size() > max_bytes_) {
      rotate();
      if (fd_ < 0) return;
    }
    const char* data = buf.data();
    std::size_t left = buf.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, data, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // a full disk loses the line, not the program
      }
      data += n;
      left -= static_cast<std::size_t>(n);
      size_ += static_cast<std::uintmax_t>(n);
    }
  }
  void flush_() override {}

 private:
  std::string numbered(int n) const { return name_ + "." + std::to_string(n); }

  bool reopen() {
    std::string why;
    fd_ = open_file(dir_fd_, name_, size_, why);
    if (fd_ < 0) size_ = 0;
    return fd_ >= 0;
  }

  void rotate() {
    ::close(fd_);
    fd_ = -1;
    (void)::unlinkat(dir_fd_, numbered(keep_).c_str(), 0);
    for (int n = keep_ - 1; n >= 1; --n) (void)::renameat(dir_fd_, numbered(n).c_str(), dir_fd_, numbered(n + 1).c_str());
    (void)::renameat(dir_fd_, name_.c_str(), dir_fd_, numbered(1).c_str());
    reopen();
  }

  int dir_fd_;
  std::string name_;
  int fd_;
  std::uintmax_t size_;
  std::uintmax_t max_bytes_;
  int keep_;
};

}  // namespace

std::filesystem::path log_dir() {
  std::filesystem::path base;
  if (auto d = paths::data_dir()) {
    base = *d;
  } else if (auto c = paths::config_dir()) {
    base = *c;
  } else {
    base = ".";
  }
  return base / "marlune" / "logs";
}

void rotate_if_large(const std::filesystem::path& file) {
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);
  if (!ec && size >= kLogRotateBytes) std::filesystem::rename(file, file.string() + ".old", ec);
}

Result<std::shared_ptr<spdlog::sinks::sink>, std::string> open_log_file(const std::filesystem::path& file,
                                                                        std::uintmax_t max_bytes, int keep) {
  std::string why;
  const int dir_fd = open_own_folder(file.parent_path(), why);
  if (dir_fd < 0) return unexpected(why);
  std::uintmax_t size = 0;
  const std::string name = file.filename().string();
  const int fd = LogFileSink::open_file(dir_fd, name, size, why);
  if (fd < 0) {
    ::close(dir_fd);
    return unexpected(why);
  }
  return std::make_shared<LogFileSink>(dir_fd, name, fd, size, max_bytes, keep < 1 ? 1 : keep);
}

std::filesystem::path init_logger(const std::filesystem::path& dir) {
  const auto file = dir / "marlune.log";
  log::add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  // The lines hold window titles, e-mail addresses and hotwords: the owner's alone, so the file
  // is used only in a folder that is.
  std::string why;
  if (auto made = make_private_dir(dir); !made) {
    why = fmt::format("{} cannot be made owner-only ({})", dir.string(), made.error().message());
  } else if (const int checked = open_own_folder(dir, why); checked >= 0) {
    ::close(checked);
    rotate_if_large(file);
    (void)make_private_file(file.string() + ".old");
    for (int n = 1; n <= kLogRotatedFiles; ++n) (void)make_private_file(file.string() + "." + std::to_string(n));
    if (auto sink = open_log_file(file)) {
      log::add_sink(std::move(*sink));
    } else {
      why = sink.error();
    }
  }
  log::app().info("─── MarLune started ───");
  log::app().info("Log file: {}", file.string());
  if (!why.empty()) log::app().warn("Logging to standard error only: {}", why);
  return file;
}

}  // namespace marlune
