#pragma once

// The native command table: names, argument reading, sync/async dispatch and replies.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/strict_json.h"
#include "common/thread_pool.h"
#include "shell/shell.h"

namespace marlune {

struct AppState;
class DictationSession;

// What every body receives besides its arguments.
struct CommandContext {
  std::shared_ptr<AppState> state;
  std::shared_ptr<shell::Shell> shell;
  std::shared_ptr<DictationSession> session = nullptr;  // absent in tests of other modules
};

using CommandResult = shell::CommandReply;

// The arguments of one invocation, read with the table's texts.
class CommandArgs {
 public:
  CommandArgs(std::string_view command, const nlohmann::json& args);

  // A required argument; `read` is a strict reader of its type.
  template <class T, class F>
  Result<T, std::string> required(std::string_view key, F&& read) const {
    const json::Value* v = find(key);
    if (v == nullptr) return unexpected(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
    auto r = read(*v);
    if (!r) return unexpected(invalid(key, r.error().text()));
    return std::move(*r);
  }

  // An optional argument: missing or null is absent.
  template <class T, class F>
  Result<std::optional<T>, std::string> optional(std::string_view key, F&& read) const {
    const json::Value* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<T>{};
    auto r = read(*v);
    if (!r) return unexpected(invalid(key, r.error().text()));
    return std::optional<T>{std::move(*r)};
  }

  // Any JSON value, as received; missing is null.
  nlohmann::json raw(std::string_view key) const;

 private:
  const json::Value* find(std::string_view key) const;
  std::string invalid(std::string_view key, const std::string& reason) const;
  std::string command_;
  json::Value args_;
};

// Sync: inline on the main thread, for bodies that never wait. Async: on the worker pool.
// Serial: on one worker of its own, in the order the pages sent them (a cancel never overtakes
// the start it cancels).
enum class CommandMode { Sync, Async, Serial };

using CommandBody = std::function<CommandResult(const CommandContext&, const CommandArgs&)>;

struct CommandSpec {
  std::string_view name;
  CommandMode mode;
  CommandBody body;
};

// The full table; rows live in command_table.cpp.
std::vector<CommandSpec> command_table();

// Hands page invocations to their bodies: sync ones inline on the main thread, async ones on a
// worker pool.
class CommandDispatcher final : public shell::CommandHandler {
 public:
  CommandDispatcher(CommandContext context, std::vector<CommandSpec> table, std::size_t workers = 4);
  void invoke(std::string_view window_label, const std::string& command, const nlohmann::json& args,
              std::function<void(CommandResult)> reply) override;
  // Main thread, at quit: commands not yet started are dropped, running ones are asked to stop
  // (their network waits end) and waited for; later invocations are dropped.
  void shut_down();

 private:
  CommandContext context_;
  std::vector<CommandSpec> table_;
  ThreadPool pool_;
  ThreadPool serial_{1};
};

}  // namespace marlune
