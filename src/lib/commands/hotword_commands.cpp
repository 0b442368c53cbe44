/*
 * Edits the user's hotword list inside the settings record and starts its exchange with the cloud.
 * Each edit parses its arguments first, then holds the settings lock across lookup, change and
 * save, so no other holder of the lock sees or overwrites a half-done edit. Deletion also keeps a
 * separate file of removed ids, and syncing hands over the settings object and a token source.
 */
#include "lib/commands/hotword_commands.h"

#include <algorithm>

#include "common/clock.h"
#include "common/log.h"
#include "common/utf8.h"
#include "hotword/cloud.h"
#include "hotword/hotword.h"
#include "hotword/sync.h"
#include "lib/app_state.h"

namespace marlune::commands {

using hotword::Hotword;

CommandResult get_hotwords(const CommandContext& c, const CommandArgs&) {
  // The lambda returns the list by value, so the JSON is built from a copy after the settings are
  // released.
  auto list = c.state->settings.with([](settings::Settings& s) { return s.user_hotwords; });
  // Starts as an explicit array so that an empty list is sent as [] and not as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& h : list) out.push_back(hotword::to_json(h));
  return out;
}

CommandResult add_hotword(const CommandContext& c, const CommandArgs& a) {
  auto term = a.required<std::string>("term", json::read_string);
  if (!term) return unexpected(term.error());
  auto category = a.required<hotword::HotwordCategory>("category", hotword::read_category);
  if (!category) return unexpected(category.error());
  auto scenes = a.optional<std::vector<hotword::HotwordScene>>("scenes", [](const json::Value& v) {
    return json::read_list<hotword::HotwordScene>(v, hotword::read_scene);
  });
  if (!scenes) return unexpected(scenes.error());

  const std::string trimmed(utf8::trim(*term));
  if (trimmed.empty()) return unexpected(std::string("热词不能为空"));
  // Locked before the size check and held through the save, so two additions cannot both take the
  // last place: with 199 records one more is accepted, with 200 the call fails.
  auto live = c.state->settings.lock();
  if (live->user_hotwords.size() >= kHotwordLimit) return unexpected(fmt::format("最多支持 {} 个热词", kHotwordLimit));
  auto record = Hotword::create(trimmed, *category, scenes->value_or(std::vector<hotword::HotwordScene>{}));
  live->user_hotwords.push_back(record);
  // A failed save keeps the record in memory; the next save writes it.
  if (auto saved = live->save(); !saved) return unexpected(saved.error().message());
  log::app().info("[Hotword] 添加: {} ({})", record.term, record.id);
  return hotword::to_json(record);
}

CommandResult update_hotword(const CommandContext& c, const CommandArgs& a) {
  auto given = a.required<Hotword>("hotword", hotword::read_hotword);
  if (!given) return unexpected(given.error());
  auto live = c.state->settings.lock();
  auto& list = live->user_hotwords;
  auto it = std::find_if(list.begin(), list.end(), [&](const Hotword& h) { return h.id == given->id; });
  if (it == list.end()) return unexpected("热词不存在: " + given->id);
  it->term = std::move(given->term);
  it->category = given->category;
  it->scenes = std::move(given->scenes);
  it->enabled = given->enabled;
  // The time comes from this machine's clock, not from the page's record, and the sync flag is
  // raised here whatever the page sent. The id was only used for the lookup and stays as it is.
  it->updated_at = now_utc_rfc3339();
  it->needs_sync = true;
  if (auto saved = live->save(); !saved) return unexpected(saved.error().message());
  return nlohmann::ordered_json(nullptr);
}

CommandResult delete_hotword(const CommandContext& c, const CommandArgs& a) {
  auto id = a.required<std::string>("id", json::read_string);
  if (!id) return unexpected(id.error());
  auto live = c.state->settings.lock();
  auto& list = live->user_hotwords;
  // The cloud keeps its copy: the id is remembered here so that no pull brings it back.
  const auto deleted_file = hotword::deleted_path();
  auto deleted = deleted_file ? hotword::load_deleted(*deleted_file) : std::vector<hotword::DeletedHotword>{};
  const auto before = list.size();
  // The record is noted inside the predicate because it is gone once erase_if returns. The
  // predicate runs once per element, so a match is noted once.
  std::erase_if(list, [&](const Hotword& h) {
    if (h.id != *id) return false;
    hotword::note_deleted(deleted, h);
    return true;
  });
  // An unchanged size means no id matched; returning here leaves both files unwritten.
  if (list.size() == before) return unexpected("热词不存在: " + *id);
  if (deleted_file) {
    if (auto noted = hotword::save_deleted(*deleted_file, deleted); !noted)
      log::app().warn("[Hotword] deleted-hotwords file not saved: {}", noted.error());
  }
  if (auto saved = live->save(); !saved) return unexpected(saved.error().message());
  log::app().info("[Hotword] 删除: {}", *id);
  return nlohmann::ordered_json(nullptr);
}

CommandResult sync_hotwords(const CommandContext& c, const CommandArgs&) {
  auto& auth = *c.state->auth;
  // Nothing at all while nobody is signed in.
  if (!auth.is_logged_in()) return hotword::to_json(hotword::HotwordSyncResult{});
  // The token is fetched through a callback, when the sync asks for it, and a failure to get one
  // is passed on as plain text. No settings lock is taken here, since the sync receives the
  // settings object itself.
  auto r = hotword::sync_hotwords_run(c.state->settings, auth.supabase_url(), [&]() -> Result<std::string, std::string> {
    auto token = auth.get_valid_token();
    if (!token) return unexpected(token.error().message());
    return std::move(*token);
  });
  if (!r) return unexpected(r.error());
  return hotword::to_json(*r);
}

}  // namespace marlune::commands
