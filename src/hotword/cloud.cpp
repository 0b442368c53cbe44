/*
 * Merges hotwords pulled from the cloud into the local list and remembers the ids deleted here, so
 * that a pull does not bring them back. merge_pulled() edits both lists in place and reports
 * through deleted_changed whether the deletion records need saving. note_deleted() records a
 * removal, and load_deleted() and save_deleted() keep the records in a small JSON file. Update
 * stamps are compared as plain text throughout.
 */
#include "hotword/cloud.h"

#include <algorithm>
#include <set>

#include "common/file_read.h"
#include "common/file_write.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/utf8.h"

namespace marlune::hotword {
namespace {

std::string string_or_empty(const nlohmann::json& element, const char* key) {
  auto it = element.find(key);
  return it != element.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool too_long(const nlohmann::json& element, const char* key, std::size_t max_bytes) {
  auto it = element.find(key);
  return it != element.end() && it->is_string() && it->get_ref<const std::string&>().size() > max_bytes;
}

// An element whose parts could bloat the settings file.
bool oversized(const nlohmann::json& element, const std::string& id, const std::string& term) {
  // The id is measured in bytes and the term in characters: three characters of three bytes each
  // count as 3, not 9.
  if (id.size() > kMaxPulledIdBytes || utf8::char_count(term) > kMaxPulledTermChars) return true;
  if (too_long(element, "updated_at", kMaxPulledTimeBytes) || too_long(element, "created_at", kMaxPulledTimeBytes))
    return true;
  auto scenes = element.find("scenes");
  return scenes != element.end() && scenes->is_array() && scenes->size() > kMaxPulledScenes;
}

}  // namespace

nlohmann::json to_cloud_json(const Hotword& h) {
  std::vector<std::string> scenes;
  for (auto s : h.scenes) scenes.emplace_back(name_of(s));
  return nlohmann::json{{"category", name_of(h.category)}, {"created_at", h.created_at}, {"enabled", h.enabled},
                        {"id", h.id},   {"scenes", scenes},   {"term", h.term},
                        {"updated_at", h.updated_at}};
}

MergeOutcome merge_pulled(std::vector<Hotword>& list, const nlohmann::json& pulled,
                          std::vector<DeletedHotword>& deleted, const std::optional<std::string>& since) {
  MergeOutcome out;
  if (!pulled.is_array()) return out;
  out.pulled = pulled.size();
  std::set<std::string> returned;
  std::size_t seen = 0;
  for (const auto& element : pulled) {
    ++seen;
    if (!element.is_object()) continue;
    auto id = element.find("id");
    if (id == element.end() || !id->is_string()) continue;
    const auto& id_text = id->get_ref<const std::string&>();
    // Noted before the term is checked: an element with an unusable term still shows that the
    // cloud has the id, so its deletion record stays.
    returned.insert(id_text);
    auto term = element.find("term");
    if (term == element.end() || !term->is_string()) continue;

    auto gone = std::find_if(deleted.begin(), deleted.end(), [&](const DeletedHotword& d) { return d.id == id_text; });
    if (gone != deleted.end()) {
      const std::string stamp = string_or_empty(element, "updated_at");
      // A newer cloud stamp moves the record forward for later comparison with since; an overlong
      // one is ignored, yet the element is still skipped.
      if (stamp.size() <= kMaxPulledTimeBytes && stamp > gone->updated_at) {
        gone->updated_at = stamp;
        out.deleted_changed = true;
      }
      ++out.deleted_here;
      continue;
    }
    if (oversized(element, id_text, term->get_ref<const std::string&>())) {
      ++out.oversized;
      continue;
    }

    Hotword cloud;
    cloud.id = id_text;
    cloud.term = term->get<std::string>();
    auto category = element.find("category");
    cloud.category = HotwordCategory::Other;
    if (category != element.end() && category->is_string())
      cloud.category = category_named(category->get_ref<const std::string&>()).value_or(HotwordCategory::Other);
    auto scenes = element.find("scenes");
    // An array is taken at its word: with no known scene name in it, the hotword gets no scenes. A
    // missing or non-array value gets the defaults.
    if (scenes != element.end() && scenes->is_array()) {
      for (const auto& s : *scenes) {
        if (!s.is_string()) continue;
        if (auto scene = scene_named(s.get_ref<const std::string&>())) cloud.scenes.push_back(*scene);
      }
    } else {
      cloud.scenes = default_scenes();
    }
    auto enabled = element.find("enabled");
    cloud.enabled = enabled != element.end() && enabled->is_boolean() ? enabled->get<bool>() : true;
    cloud.updated_at = string_or_empty(element, "updated_at");
    cloud.created_at = string_or_empty(element, "created_at");
    cloud.needs_sync = false;

    // Entries added earlier in this loop are found too, so an id that comes twice updates its
    // first copy and adds no second.
    auto local = std::find_if(list.begin(), list.end(), [&](const Hotword& h) { return h.id == cloud.id; });
    if (local == list.end()) {
      if (list.size() >= kMaxListAfterPull) {
        // With 10 pulled and the list full at the 8th, 10 - 8 + 1 = 3 are left out, the 8th among
        // them.
        out.not_merged = pulled.size() - seen + 1;
        // What was not read may still hold deleted ids: forget none of them this time.
        return out;
      }
      list.push_back(std::move(cloud));
    } else if (!local->needs_sync) {
      local->term = std::move(cloud.term);
      local->category = cloud.category;
      local->scenes = std::move(cloud.scenes);
      local->enabled = cloud.enabled;
      local->updated_at = std::move(cloud.updated_at);
    }
  }
  const auto before = deleted.size();
  std::erase_if(deleted, [&](const DeletedHotword& d) {
    // With since at "5", a record stamped "7" would be in this pull if the cloud still had it, so
    // its absence lets it go; one stamped "3" stays. Without since, every absent id goes.
    const bool could_return = !since || *since < d.updated_at;
    return could_return && !returned.contains(d.id);
  });
  if (deleted.size() != before) out.deleted_changed = true;
  return out;
}

std::optional<std::filesystem::path> deleted_path() {
  auto dir = paths::app_config_dir();
  if (!dir) return std::nullopt;
  return *dir / "deleted_hotwords.json";
}

std::vector<DeletedHotword> load_deleted(const std::filesystem::path& path) {
  std::vector<DeletedHotword> out;
  std::error_code ec;
  // A missing file is the normal empty case and gets no warning; a dangling link counts as present
  // here and goes on to the read.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return out;
  auto text = read_regular_file(path);
  if (!text) {
    log::app().warn("[Hotword] deleted-hotwords file not read: {}", text.error().message());
    return out;
  }
  // With exceptions off, bad JSON parses to a discarded value, which the array test below turns
  // away as well.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_array()) {
    log::app().warn("[Hotword] deleted-hotwords file is not a JSON array; ignored");
    return out;
  }
  for (const auto& e : j) {
    if (!e.is_object()) continue;
    auto id = e.find("id");
    if (id == e.end() || !id->is_string()) continue;
    out.push_back({id->get<std::string>(), string_or_empty(e, "updated_at")});
  }
  return out;
}

Result<void, std::string> save_deleted(const std::filesystem::path& path, const std::vector<DeletedHotword>& deleted) {
  // No records means no file; removing one that is already gone is no error.
  if (deleted.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return unexpected(ec.message());
    return {};
  }
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& d : deleted) {
    nlohmann::ordered_json e;
    e["id"] = d.id;
    e["updated_at"] = d.updated_at;
    j.push_back(std::move(e));
  }
  // Invalid UTF-8 in an id is replaced, where the default handler would throw. Mode 0600 lets only
  // the owner read or write the file.
  auto written = write_file_atomic(path, j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), 0600);
  if (!written) return unexpected(written.error().message());
  return {};
}

void note_deleted(std::vector<DeletedHotword>& deleted, const Hotword& removed) {
  // A record with a change the cloud never took: its cloud stamp is unknown.
  const std::string stamp = removed.needs_sync ? std::string() : removed.updated_at;
  // One record per id: a repeated deletion can only move its stamp forward.
  auto known = std::find_if(deleted.begin(), deleted.end(), [&](const DeletedHotword& d) { return d.id == removed.id; });
  if (known == deleted.end()) deleted.push_back({removed.id, stamp});
  else if (stamp > known->updated_at) known->updated_at = stamp;
}

}  // namespace marlune::hotword
