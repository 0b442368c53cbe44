#pragma once

// The two-way sync of the hotwords with the account backend's copy: push what changed here,
// then pull what changed there and merge it by id.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/guarded.h"
#include "common/result.h"
#include "settings/settings.h"

namespace marlune::hotword {

struct HotwordSyncResult {
  std::uint64_t pushed = 0;
  std::uint64_t pulled = 0;
  bool operator==(const HotwordSyncResult&) const = default;
};

// {"pushed", "pulled"}.
nlohmann::ordered_json to_json(const HotwordSyncResult& r);

// "{base}/functions/v1/hotwords" for the configured base address as normalized_base_url reads
// it. Fails with "Supabase URL 未配置" when no address is configured. Pure.
Result<std::string, std::string> hotwords_endpoint(std::string_view base_url);

// The pull address: the endpoint, with "?since=" and the stamp percent-encoded when there is one.
// Pure.
std::string hotwords_pull_url(const std::string& endpoint, const std::optional<std::string>& since);

// The access token, or the text the command fails with.
using TokenSource = std::function<Result<std::string, std::string>()>;

// One run for a signed-in user against `base_url`. Takes the settings lock only between the
// requests. Worker thread; blocks for the token and two requests of at most 30 s each.
Result<HotwordSyncResult, std::string> sync_hotwords_run(Guarded<settings::Settings>& settings,
                                                         std::string_view base_url, const TokenSource& token);

}  // namespace marlune::hotword
