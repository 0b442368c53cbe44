#pragma once

// The hotword records as the account backend's hotwords function exchanges them.

#include <cstddef>
#include <vector>

#include <nlohmann/json.hpp>

#include "hotword/hotword.h"

namespace marlune::hotword {

// A record as pushed: the seven keys but needs_sync, in sorted order. Pure.
nlohmann::json to_cloud_json(const Hotword& h);

// Merges a pulled array into `list` by id, element by element, leniently: an element without a
// string id and term is skipped; an unknown category reads as other, missing scenes as general,
// unknown scenes are dropped, a missing enabled as true, missing times as empty. A local record
// still needing sync wins; a synced one takes the cloud's term, category, scenes, enabled and
// updated_at; a new id is appended as synced. Returns the array's size. Pure.
std::size_t merge_pulled(std::vector<Hotword>& list, const nlohmann::json& pulled);

}  // namespace marlune::hotword
