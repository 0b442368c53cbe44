#include "lib/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "common/file_write.h"
#include "common/log.h"
#include "common/paths.h"

namespace marlune {
namespace {

// Appends lines with one write each, so a line is in the file as soon as it is logged.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LogFileSink(std::filesystem::path file, int fd, std::uintmax_t size, std::uintmax_t max_bytes, int keep)
      : file_(std::move(file)), fd_(fd), size_(size), max_bytes_(max_bytes), keep_(keep) {}
  ~LogFileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens `file` for appending without ever waiting on a special file; -1 when refused.
  static int open_file(const std::filesystem::path& file, std::uintmax_t& size) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return -1;
    }
    if ((st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    size = static_cast<std::uintmax_t>(st.st_size);
    return fd;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    if (size_ > 0 && size_ + buf.size() > max_bytes_) rotate();
    if (fd_ < 0) return;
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
  std::filesystem::path numbered(int n) const { return file_.string() + "." + std::to_string(n); }

  void rotate() {
    ::close(fd_);
    fd_ = -1;
    std::error_code ec;
    std::filesystem::remove(numbered(keep_), ec);
    for (int n = keep_ - 1; n >= 1; --n) std::filesystem::rename(numbered(n), numbered(n + 1), ec);
    std::filesystem::rename(file_, numbered(1), ec);
    fd_ = open_file(file_, size_);
  }

  std::filesystem::path file_;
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

std::shared_ptr<spdlog::sinks::sink> open_log_file(const std::filesystem::path& file, std::uintmax_t max_bytes,
                                                   int keep) {
  std::uintmax_t size = 0;
  const int fd = LogFileSink::open_file(file, size);
  if (fd < 0) return nullptr;
  return std::make_shared<LogFileSink>(file, fd, size, max_bytes, keep < 1 ? 1 : keep);
}

std::filesystem::path init_logger(const std::filesystem::path& dir) {
  // The lines hold window titles, e-mail addresses and hotwords: the owner's alone.
  (void)make_private_dir(dir);
  const auto file = dir / "marlune.log";
  rotate_if_large(file);
  (void)make_private_file(file.string() + ".old");
  for (int n = 1; n <= kLogRotatedFiles; ++n) (void)make_private_file(file.string() + "." + std::to_string(n));

  log::add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  // Without the file, logging goes to standard error only.
  if (auto sink = open_log_file(file)) log::add_sink(std::move(sink));
  log::app().info("─── MarLune started ───");
  log::app().info("Log file: {}", file.string());
  return file;
}

}  // namespace marlune
