/*
 * Turns page requests into calls on the history database held by the application state, and its
 * answers into JSON. Arguments are read before the database is touched, so a malformed request
 * changes nothing, and the first error ends the command and becomes its reply.
 */
#include "lib/commands/history_commands.h"

#include "history/history_db.h"
#include "lib/app_state.h"

namespace marlune::commands {

CommandResult get_history(const CommandContext& c, const CommandArgs& a) {
  auto search = a.optional<std::string>("search", json::read_string);
  if (!search) return unexpected(search.error());
  auto limit = a.optional<std::int64_t>("limit", json::read_i64);
  if (!limit) return unexpected(limit.error());
  auto offset = a.optional<std::int64_t>("offset", json::read_i64);
  if (!offset) return unexpected(offset.error());
  auto& db = *c.state->history;
  // A request with only limit 20 becomes list(search, 20, 0); one with neither number asks for 100
  // entries from the start.
  auto entries = db.list(*search, limit->value_or(100), offset->value_or(0));
  if (!entries) return unexpected(entries.error());
  // Counts with the same search but without limit or offset, so the total is not the size of this
  // page.
  auto total = db.count(*search);
  if (!total) return unexpected(total.error());
  return history::history_list_json(*entries, *total);
}

CommandResult delete_history_entry(const CommandContext& c, const CommandArgs& a) {
  auto id = a.required<std::int64_t>("id", json::read_i64);
  if (!id) return unexpected(id.error());
  auto removed = c.state->history->remove(*id);
  if (!removed) return unexpected(removed.error());
  return *removed;
}

CommandResult clear_history(const CommandContext& c, const CommandArgs&) {
  if (auto r = c.state->history->clear(); !r) return unexpected(r.error());
  return nlohmann::ordered_json(nullptr);
}

CommandResult get_stats_summary(const CommandContext& c, const CommandArgs&) {
  auto stats = c.state->history->get_stats_summary();
  if (!stats) return unexpected(stats.error());
  return history::to_json(*stats);
}

}  // namespace marlune::commands
