#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/strict_json.h"

namespace marlune::hotword {

enum class HotwordCategory : std::uint8_t {
  Person,
  CompanyProduct,
  Project,
  Client,
  Tool,
  TechTerm,
  FinanceTerm,
  MedicalTerm,
  GameTerm,
  Other,
};

enum class HotwordScene : std::uint8_t { Coding, Office, Gaming, Finance, Medical, General };

std::string_view name_of(HotwordCategory c);
std::string_view name_of(HotwordScene s);
json::Read<HotwordCategory> read_category(const json::Value& v);
// The member of exactly this name, else none.
std::optional<HotwordCategory> category_named(std::string_view name);
std::optional<HotwordScene> scene_named(std::string_view name);
json::Read<HotwordScene> read_scene(const json::Value& v);

// ["general"].
std::vector<HotwordScene> default_scenes();

struct Hotword {
  std::string id;
  std::string term;
  HotwordCategory category = HotwordCategory::Other;
  std::vector<HotwordScene> scenes;
  bool enabled = true;
  std::string created_at;
  std::string updated_at;
  bool needs_sync = false;

  // A new record: fresh id, both times now (UTC), enabled, needing sync; no scenes -> "general".
  static Hotword create(std::string term, HotwordCategory category, std::vector<HotwordScene> scenes);

  bool operator==(const Hotword&) const = default;
};

// Strict reading: object or array of 7-8 values; id, term, created_at, updated_at required.
json::Read<Hotword> read_hotword(const json::Value& v);
// The eight keys in declared order.
nlohmann::ordered_json to_json(const Hotword& h);

// A hotword as speech recognition receives it.
struct HotwordContext {
  std::string term;
  std::string category;
  std::vector<std::string> scenes;

  static HotwordContext from(const Hotword& h);
  bool operator==(const HotwordContext&) const = default;
};

// {"term", "category", "scenes"}.
nlohmann::json to_json(const HotwordContext& c);

// Every enabled hotword, in list order.
std::vector<HotwordContext> enabled_hotword_contexts(const std::vector<Hotword>& hotwords);

}  // namespace marlune::hotword
