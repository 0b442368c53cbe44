#include "hotword/cloud.h"

#include <algorithm>

namespace marlune::hotword {
namespace {

std::string string_or_empty(const nlohmann::json& element, const char* key) {
  auto it = element.find(key);
  return it != element.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

nlohmann::json to_cloud_json(const Hotword& h) {
  std::vector<std::string> scenes;
  for (auto s : h.scenes) scenes.emplace_back(name_of(s));
  return nlohmann::json{{"category", name_of(h.category)}, {"created_at", h.created_at}, {"enabled", h.enabled},
                        {"id", h.id},   {"scenes", scenes},   {"term", h.term},
                        {"updated_at", h.updated_at}};
}

std::size_t merge_pulled(std::vector<Hotword>& list, const nlohmann::json& pulled) {
  if (!pulled.is_array()) return 0;
  for (const auto& element : pulled) {
    if (!element.is_object()) continue;
    auto id = element.find("id");
    auto term = element.find("term");
    if (id == element.end() || !id->is_string() || term == element.end() || !term->is_string()) continue;

    Hotword cloud;
    cloud.id = id->get<std::string>();
    cloud.term = term->get<std::string>();
    auto category = element.find("category");
    cloud.category = HotwordCategory::Other;
    if (category != element.end() && category->is_string())
      cloud.category = category_named(category->get_ref<const std::string&>()).value_or(HotwordCategory::Other);
    auto scenes = element.find("scenes");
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

    auto local = std::find_if(list.begin(), list.end(), [&](const Hotword& h) { return h.id == cloud.id; });
    if (local == list.end()) {
      list.push_back(std::move(cloud));
    } else if (!local->needs_sync) {
      local->term = std::move(cloud.term);
      local->category = cloud.category;
      local->scenes = std::move(cloud.scenes);
      local->enabled = cloud.enabled;
      local->updated_at = std::move(cloud.updated_at);
    }
  }
  return pulled.size();
}

}  // namespace marlune::hotword
