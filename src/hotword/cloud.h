#pragma once

// The hotword records as the account backend's hotwords function exchanges them.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "hotword/hotword.h"

namespace marlune::hotword {

// A record as pushed: the seven keys but needs_sync, in sorted order. Pure.
nlohmann::json to_cloud_json(const Hotword& h);

// What one pull may bring into the list: a broken or hostile backend cannot grow the settings
// file without end. Longer elements are skipped; once the list holds kMaxListAfterPull records
// the merge stops.
inline constexpr std::size_t kMaxListAfterPull = 2000;
inline constexpr std::size_t kMaxPulledTermChars = 200;
inline constexpr std::size_t kMaxPulledIdBytes = 128;
inline constexpr std::size_t kMaxPulledTimeBytes = 64;
inline constexpr std::size_t kMaxPulledScenes = 32;

// An id deleted on this device. The cloud keeps its copy (it has no delete), so pulls skip the
// id here; `updated_at` is the newest cloud stamp known for it, empty when unknown.
struct DeletedHotword {
  std::string id;
  std::string updated_at;
  bool operator==(const DeletedHotword&) const = default;
};

struct MergeOutcome {
  std::size_t pulled = 0;        // elements in the array, skipped ones included
  std::size_t oversized = 0;     // skipped: an id, term, time or scene list over its bound
  std::size_t not_merged = 0;    // left unread once the list reached kMaxListAfterPull
  std::size_t deleted_here = 0;  // skipped: deleted on this device
  bool deleted_changed = false;  // `deleted` was changed
};

// Merges a pulled array into `list` by id, element by element, leniently: an element without a
// string id and term is skipped; an unknown category reads as other, missing scenes as general,
// unknown scenes are dropped, a missing enabled as true, missing times as empty. A local record
// still needing sync wins; a synced one takes the cloud's term, category, scenes, enabled and
// updated_at; a new id is appended as synced. An id in `deleted` is skipped (its stamp follows
// the cloud's); one the pull could have returned (no `since`, or `since` older than its stamp)
// and did not is forgotten, since the cloud no longer holds it. Pure.
MergeOutcome merge_pulled(std::vector<Hotword>& list, const nlohmann::json& pulled,
                          std::vector<DeletedHotword>& deleted, const std::optional<std::string>& since);

// The record of ids deleted here, kept owner-only beside the settings file.
std::vector<DeletedHotword> load_deleted(const std::filesystem::path& path);
// Writes the whole record (0600), or removes the file when nothing is left. Any thread; blocks on
// the disk.
Result<void, std::string> save_deleted(const std::filesystem::path& path, const std::vector<DeletedHotword>& deleted);
// "deleted_hotwords.json" in the program's configuration folder; none when there is no such folder.
std::optional<std::filesystem::path> deleted_path();

// Adds the records about to be deleted here; a record in sync gives its stamp. Pure.
void note_deleted(std::vector<DeletedHotword>& deleted, const Hotword& removed);

}  // namespace marlune::hotword
