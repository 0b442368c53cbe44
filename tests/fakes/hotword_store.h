#pragma once

// The cloud copy of one account's hotwords as the backend's hotwords function keeps it: a push
// stores each record by id, a pull returns the records changed after a stamp. Not locked: the
// server that owns it does that.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace marlune::testing {

class HotwordStore {
 public:
  // Keeps every record of a pushed array by its id; false (nothing kept) when the body is not an
  // array of objects with a string id and a string updated_at.
  bool push(std::string_view body) {
    const auto records = nlohmann::json::parse(body, nullptr, false);
    if (!records.is_array()) return false;
    for (const auto& r : records)
      if (!r.is_object() || !r.contains("id") || !r["id"].is_string() || !r.contains("updated_at") ||
          !r["updated_at"].is_string())
        return false;
    for (const auto& r : records) records_[r["id"].get<std::string>()] = r;
    return true;
  }
  // The records whose updated_at comes after `since` (all of them without a stamp).
  nlohmann::json pull(const std::optional<std::string>& since) const {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [id, r] : records_)
      if (!since || r["updated_at"].get<std::string>() > *since) out.push_back(r);
    return out;
  }

 private:
  std::map<std::string, nlohmann::json> records_;
};

}  // namespace marlune::testing
