/*
 * Hooks a spdlog sink into the program's log for the lifetime of a LogCapture and keeps the
 * formatted lines in memory for a test to search.
 */
#include "support/log_capture.h"

#include "common/log.h"

namespace marlune::testing {

struct LogCapture::Sink final : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> lines;
  // base_sink holds its own mutex during sink_it_(), but the readers below do not take that one,
  // so the vector needs a lock both sides share.
  mutable std::mutex lines_mutex;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string line(buf.data(), buf.size());
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::lock_guard lock(lines_mutex);
    lines.push_back(std::move(line));
  }
  void flush_() override {}
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { log::add_sink(sink_); }

LogCapture::~LogCapture() { log::remove_sink(sink_); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(sink_->lines_mutex);
  return sink_->lines;
}

bool LogCapture::contains(std::string_view text) const {
  // Searches a copy, so logging is not held up meanwhile.
  for (const auto& l : lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

void LogCapture::clear() {
  std::lock_guard lock(sink_->lines_mutex);
  sink_->lines.clear();
}

}  // namespace marlune::testing
