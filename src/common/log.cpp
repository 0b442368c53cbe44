/*
 * Keeps one logger per target name in a process-wide registry and gives them all the same
 * distributing sink, so a sink added or removed later also takes effect for loggers already handed
 * out. A message first has to pass its logger's level, then goes through the shared sink to the
 * added ones, which write it with the formatter built here. The registry's mutex guards the logger
 * map; the distributing sink has a lock of its own.
 */
#include "common/log.h"

#include <map>
#include <mutex>
#include <string>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>

#include "common/utf8.h"

namespace marlune::log {
namespace {

class UpperLevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace: name = "TRACE"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARN"; break;
      // Critical ends up here too and shows as ERROR.
      default: name = "ERROR"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevelFlag>(); }
};

// The message with its control characters escaped: a window title, a server's text or any other
// outside text cannot start a line of its own or drive the terminal that shows the log.
class EscapedMessageFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    const std::string escaped = utf8::escape_controls(payload);
    dest.append(escaped.data(), escaped.data() + escaped.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<EscapedMessageFlag>(); }
};

struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  // The transparent std::less<> lets find() take a string_view without building a string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  // Never destroyed: threads may still log while the process exits.
  static auto* r = new Registry();
  return *r;
}

}  // namespace

spdlog::level::level_enum level_for_target(std::string_view target) {
  constexpr std::string_view root = "marlune_lib";
  if (target == root) return spdlog::level::debug;
  // The prefix must end at a "::" with something after it: "marlune_lib::hotkey" passes from
  // DEBUG, while "marlune_library" and a bare "marlune_lib::" stay at INFO.
  if (target.size() > root.size() + 2 && target.substr(0, root.size()) == root &&
      target.substr(root.size(), 2) == "::")
    return spdlog::level::debug;
  return spdlog::level::info;
}

spdlog::logger& get(std::string_view target) {
  auto& r = registry();
  // Held over both lookup and insertion, so two threads asking for the same new target get the
  // same logger.
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return *it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sinks);
  logger->set_level(level_for_target(target));
  logger->flush_on(spdlog::level::trace);
  // Taken before the pointer moves into the map; the map's ownership keeps the reference valid.
  auto& ref = *logger;
  r.loggers.emplace(std::string(target), std::move(logger));
  return ref;
}

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\n");
  f->add_flag<UpperLevelFlag>('*');
  f->add_flag<EscapedMessageFlag>('&');
  // The pattern is compiled here, so both custom flags must be registered before this call.
  f->set_pattern("[%Y-%m-%d %H:%M:%S.%e %* %n] %&");
  return f;
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  sink->set_formatter(make_formatter());
  // The sink lets every level through, which leaves the choice to the logger's level.
  sink->set_level(spdlog::level::trace);
  registry().sinks->add_sink(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { registry().sinks->remove_sink(sink); }

}  // namespace marlune::log
