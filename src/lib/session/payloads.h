#pragma once

// Structured payloads of the session's events, each written with its keys in declared order.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace marlune::session {

// "injection-done".
struct InjectionResultPayload {
  bool success = true;
  std::optional<std::string> message;  // null on success

  static InjectionResultPayload failure(std::string message) { return {false, std::move(message)}; }
};
// {"success", "message"}.
nlohmann::ordered_json to_json(const InjectionResultPayload& p);

// "command-result".
struct CommandResultPayload {
  std::string result_text;
  std::string raw_command;
  std::string intent;
  std::string target_type;
};
// {"result_text", "raw_command", "intent", "target_type"}.
nlohmann::ordered_json to_json(const CommandResultPayload& p);

// The fixed messages of a failed paste.
inline constexpr std::string_view kDictationPasteFailed = "已生成文字，但未能插入当前输入框";
inline constexpr std::string_view kCommandPasteFailed = "命令结果已生成，但未能插入当前输入框";

}  // namespace marlune::session
