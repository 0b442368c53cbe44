#pragma once

// Log targets. Every target ("marlune_lib", "marlune_lib::audio::capture", ...) is one spdlog
// logger writing to the shared sinks; its level follows one rule: DEBUG for "marlune_lib" and
// below, INFO for every other target.

#include <memory>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace marlune::log {

// The logger of `target`, created on first use. Any thread.
spdlog::logger& get(std::string_view target);

// The level a target passes from. Any thread.
spdlog::level::level_enum level_for_target(std::string_view target);

// Adds a sink to every logger, present and future, with the line format. Any thread.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// The line format: "[2026-01-05 09:03:07.042 INFO marlune_lib] message".
std::unique_ptr<spdlog::formatter> make_formatter();

// The main target.
inline spdlog::logger& app() { return get("marlune_lib"); }
// Targets that the files of a module share.
inline spdlog::logger& capture_log() { return get("marlune_lib::audio::capture"); }
inline spdlog::logger& hotkey_log() { return get("marlune_lib::hotkey"); }

}  // namespace marlune::log
