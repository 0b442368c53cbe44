#include "lib/commands/analytics_commands.h"

#include "analytics/analytics.h"

namespace marlune::commands {

CommandResult track_analytics_event(const CommandContext&, const CommandArgs& a) {
  auto event = a.required<std::string>("event", json::read_string);
  if (!event) return unexpected(event.error());
  // Required like every argument the table does not mark optional; null is a value.
  auto properties =
      a.required<json::Value>("properties", [](const json::Value& v) -> json::Read<json::Value> { return v; });
  if (!properties) return unexpected(properties.error());
  analytics::track(*event, json::to_nlohmann(*properties));
  return nlohmann::ordered_json(nullptr);
}

}  // namespace marlune::commands
