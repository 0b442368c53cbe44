/*
 * Holds the hotword record's conversions: strict JSON to a Hotword and back, enum members to their
 * wire names and back, and a Hotword to the plain-string context for speech recognition. Both
 * directions of naming share the constant tables below, so one edit there changes reading and
 * writing together. A record starts in create or read_hotword, and its needs_sync flag then
 * decides whether the next sync run pushes it.
 */
#include "hotword/hotword.h"

#include <array>

#include "common/clock.h"
#include "common/uuid.h"

namespace marlune::hotword {
namespace {

// Must follow the declaration order of HotwordCategory, because name_of uses the member's value as
// the index: TechTerm is 5 and gives "tech_term". kCategories pairs with it position by position
// for the way back, so a new category needs an entry at the same place in both.
constexpr std::array<std::string_view, 10> kCategoryNames = {
    "person", "company_product", "project", "client", "tool",
    "tech_term", "finance_term", "medical_term", "game_term", "other"};
constexpr std::array<HotwordCategory, 10> kCategories = {
    HotwordCategory::Person,      HotwordCategory::CompanyProduct, HotwordCategory::Project,
    HotwordCategory::Client,      HotwordCategory::Tool,           HotwordCategory::TechTerm,
    HotwordCategory::FinanceTerm, HotwordCategory::MedicalTerm,    HotwordCategory::GameTerm,
    HotwordCategory::Other};
// The same pairing as for the categories: General is 5 and gives "general".
constexpr std::array<std::string_view, 6> kSceneNames = {"coding", "office", "gaming",
                                                         "finance", "medical", "general"};
constexpr std::array<HotwordScene, 6> kScenes = {HotwordScene::Coding,  HotwordScene::Office,
                                                 HotwordScene::Gaming,  HotwordScene::Finance,
                                                 HotwordScene::Medical, HotwordScene::General};
constexpr std::array<std::string_view, 8> kFields = {"id",      "term",       "category",   "scenes",
                                                     "enabled", "created_at", "updated_at", "needs_sync"};

}  // namespace

// The index is not checked, so the argument must be a declared member; a number cast to the enum
// has to be range-checked first.
std::string_view name_of(HotwordCategory c) { return kCategoryNames[static_cast<std::size_t>(c)]; }
std::string_view name_of(HotwordScene s) { return kSceneNames[static_cast<std::size_t>(s)]; }

json::Read<HotwordCategory> read_category(const json::Value& v) {
  return json::read_enum<HotwordCategory>(v, "HotwordCategory", kCategoryNames, kCategories);
}

json::Read<HotwordScene> read_scene(const json::Value& v) {
  return json::read_enum<HotwordScene>(v, "HotwordScene", kSceneNames, kScenes);
}

// The match is case-sensitive, so "tool" gives Tool and "Tool" gives none. Unlike read_category,
// an unknown name is no error here, which leaves the fallback to the caller.
std::optional<HotwordCategory> category_named(std::string_view name) {
  for (std::size_t i = 0; i < kCategoryNames.size(); ++i)
    if (kCategoryNames[i] == name) return kCategories[i];
  return std::nullopt;
}

std::optional<HotwordScene> scene_named(std::string_view name) {
  for (std::size_t i = 0; i < kSceneNames.size(); ++i)
    if (kSceneNames[i] == name) return kScenes[i];
  return std::nullopt;
}

std::vector<HotwordScene> default_scenes() { return {HotwordScene::General}; }

Hotword Hotword::create(std::string term, HotwordCategory category, std::vector<HotwordScene> scenes) {
  // Read once, so that created_at and updated_at are equal in a new record.
  std::string now = now_utc_rfc3339();
  Hotword h;
  h.id = new_uuid_v4();
  h.term = std::move(term);
  h.category = category;
  h.scenes = scenes.empty() ? default_scenes() : std::move(scenes);
  h.enabled = true;
  h.created_at = now;
  h.updated_at = now;
  h.needs_sync = true;
  return h;
}

json::Read<Hotword> read_hotword(const json::Value& v) {
  auto rec = json::RecordReader::open(v, "Hotword", kFields);
  if (!rec) return unexpected(rec.error());
  Hotword h;
  // The result is inverted from the usual: a value is the error, and nullopt means `out` was
  // filled.
  auto required_string = [&](std::string_view field, std::string& out) -> std::optional<json::Error> {
    const json::Value* f = rec->get(field);
    if (f == nullptr) return rec->missing(field);
    auto s = json::read_string(*f);
    if (!s) return s.error();
    out = std::move(*s);
    return std::nullopt;
  };
  if (auto e = required_string("id", h.id)) return unexpected(*e);
  if (auto e = required_string("term", h.term)) return unexpected(*e);
  if (const auto* f = rec->get("category")) {
    auto c = read_category(*f);
    if (!c) return unexpected(c.error());
    h.category = *c;
  }
  if (const auto* f = rec->get("scenes")) {
    auto s = json::read_list<HotwordScene>(*f, read_scene);
    if (!s) return unexpected(s.error());
    h.scenes = std::move(*s);
  } else {
    // Only a missing key brings the default; a list that is present replaces it as read.
    h.scenes = default_scenes();
  }
  if (const auto* f = rec->get("enabled")) {
    auto b = json::read_bool(*f);
    if (!b) return unexpected(b.error());
    h.enabled = *b;
  }
  if (auto e = required_string("created_at", h.created_at)) return unexpected(*e);
  if (auto e = required_string("updated_at", h.updated_at)) return unexpected(*e);
  // Without the key the flag stays false, so a sync takes the record as already in the cloud and
  // does not push it.
  if (const auto* f = rec->get("needs_sync")) {
    auto b = json::read_bool(*f);
    if (!b) return unexpected(b.error());
    h.needs_sync = *b;
  }
  return h;
}

nlohmann::ordered_json to_json(const Hotword& h) {
  // Started as an array so that a record without scenes writes [] and not null.
  nlohmann::ordered_json scenes = nlohmann::ordered_json::array();
  for (auto s : h.scenes) scenes.push_back(name_of(s));
  nlohmann::ordered_json j;
  j["id"] = h.id;
  j["term"] = h.term;
  j["category"] = name_of(h.category);
  j["scenes"] = std::move(scenes);
  j["enabled"] = h.enabled;
  j["created_at"] = h.created_at;
  j["updated_at"] = h.updated_at;
  j["needs_sync"] = h.needs_sync;
  return j;
}

HotwordContext HotwordContext::from(const Hotword& h) {
  HotwordContext c;
  c.term = h.term;
  c.category = std::string(name_of(h.category));
  for (auto s : h.scenes) c.scenes.emplace_back(name_of(s));
  return c;
}

// Unlike the ordered_json above, this type sorts its keys, so the output runs category, scenes,
// term.
nlohmann::json to_json(const HotwordContext& c) {
  return nlohmann::json{{"term", c.term}, {"category", c.category}, {"scenes", c.scenes}};
}

std::vector<HotwordContext> enabled_hotword_contexts(const std::vector<Hotword>& hotwords) {
  std::vector<HotwordContext> out;
  for (const auto& h : hotwords) {
    // needs_sync plays no part: a word not pushed yet is already passed on.
    if (h.enabled) out.push_back(HotwordContext::from(h));
  }
  return out;
}

}  // namespace marlune::hotword
