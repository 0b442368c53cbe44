#include "hotword/sync.h"

#include <algorithm>

#include "common/http.h"
#include "common/log.h"
#include "common/redact.h"
#include "common/url.h"
#include "common/utf8.h"
#include "hotword/cloud.h"

namespace marlune::hotword {
namespace {

bool success(long status) { return status >= 200 && status <= 299; }

// Saving after a sync step is best effort: the change stays in memory for the next save.
void save_quietly(const settings::Settings& s) {
  if (auto saved = s.save(); !saved) log::app().warn("[Hotword] settings not saved: {}", saved.error().message());
}

// The records to push, and the newest updated_at among those already in sync. The stamp is taken
// before the push clears any flag: a record pushed now must not move it past cloud changes this
// device has not received yet.
struct PushPlan {
  std::vector<Hotword> records;
  std::optional<std::string> since;
};

PushPlan plan_push(Guarded<settings::Settings>& settings) {
  auto live = settings.lock();
  PushPlan plan;
  for (const auto& h : live->user_hotwords) {
    if (h.needs_sync) {
      plan.records.push_back(h);
    } else if (!plan.since || h.updated_at > *plan.since) {
      plan.since = h.updated_at;
    }
  }
  return plan;
}

http::Request authorized(http::Method method, std::string url, const std::string& token) {
  http::Request r;
  r.method = method;
  r.url = std::move(url);
  r.headers.push_back({"Authorization", "Bearer " + token});
  // Every call has a limit, so a silent backend cannot keep the command pending.
  r.total_timeout = std::chrono::seconds(30);
  return r;
}

}  // namespace

nlohmann::ordered_json to_json(const HotwordSyncResult& r) {
  nlohmann::ordered_json j;
  j["pushed"] = r.pushed;
  j["pulled"] = r.pulled;
  return j;
}

Result<std::string, std::string> hotwords_endpoint(std::string_view base_url) {
  const std::string base = normalized_base_url(base_url);
  if (base.empty()) return unexpected(std::string("Supabase URL 未配置"));
  return base + "/functions/v1/hotwords";
}

std::string hotwords_pull_url(const std::string& endpoint, const std::optional<std::string>& since) {
  // The stamp comes from the cloud and may hold any character.
  return since ? endpoint + "?since=" + percent_encode(*since) : endpoint;
}

Result<HotwordSyncResult, std::string> sync_hotwords_run(Guarded<settings::Settings>& settings,
                                                         std::string_view base_url, const TokenSource& token_source) {
  auto endpoint = hotwords_endpoint(base_url);
  if (!endpoint) return unexpected(endpoint.error());
  auto token = token_source();
  if (!token) return unexpected(token.error());

  HotwordSyncResult result;
  PushPlan plan = plan_push(settings);
  result.pushed = plan.records.size();
  if (!plan.records.empty()) {
    nlohmann::json body = nlohmann::json::array();
    for (const auto& h : plan.records) body.push_back(to_cloud_json(h));
    auto request = authorized(http::Method::Post, *endpoint, *token);
    request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto sent = http::send(request);
    if (!sent) return unexpected("热词推送失败: " + sent.error().message);
    if (success(sent->status)) {
      auto live = settings.lock();
      // Only a record still as it was pushed loses its flag; an edit made meanwhile goes next time.
      for (auto& h : live->user_hotwords) {
        auto pushed = std::find_if(plan.records.begin(), plan.records.end(),
                                   [&](const Hotword& p) { return p.id == h.id; });
        if (pushed != plan.records.end() && *pushed == h) h.needs_sync = false;
      }
      save_quietly(*live);
      log::app().info("[Hotword] 推送 {} 条到云端", result.pushed);
    } else {
      auto text = utf8::lossy(redact::without_secret(std::move(sent->body), *token));
      log::app().warn("[Hotword] 推送失败 HTTP {}: {}", http::status_text(sent->status),
                      utf8::prefix_bytes(text, 200));
    }
  }

  auto request = authorized(http::Method::Get, hotwords_pull_url(*endpoint, plan.since), *token);
  request.headers.push_back({"Accept", "application/json"});
  auto got = http::send(request);
  if (!got) return unexpected("热词拉取失败: " + got.error().message);
  if (!success(got->status)) {
    log::app().warn("[Hotword] 拉取失败 HTTP {}", http::status_text(got->status));
    return result;
  }
  auto pulled = got->read_error ? nlohmann::json() : nlohmann::json::parse(got->body, nullptr, false);
  if (!pulled.is_array()) return result;

  // The settings lock also serialises the record of ids deleted here.
  auto live = settings.lock();
  const auto deleted_file = deleted_path();
  auto deleted = deleted_file ? load_deleted(*deleted_file) : std::vector<DeletedHotword>{};
  auto merged = merge_pulled(live->user_hotwords, pulled, deleted, plan.since);
  if (merged.deleted_changed && deleted_file) {
    if (auto saved = save_deleted(*deleted_file, deleted); !saved)
      log::app().warn("[Hotword] deleted-hotwords file not saved: {}", saved.error());
  }
  if (pulled.empty()) return result;
  result.pulled = merged.pulled;
  if (merged.deleted_here > 0) log::app().info("[Hotword] skipped {} pulled records deleted on this device", merged.deleted_here);
  if (merged.oversized > 0)
    log::app().warn("[Hotword] skipped {} pulled records over the size bounds (term {} chars, id {} bytes)",
                    merged.oversized, kMaxPulledTermChars, kMaxPulledIdBytes);
  if (merged.not_merged > 0)
    log::app().warn("[Hotword] pull merge stopped at {} hotwords; {} records not merged", kMaxListAfterPull,
                    merged.not_merged);
  save_quietly(*live);
  log::app().info("[Hotword] 拉取 {} 条", result.pulled);
  return result;
}

}  // namespace marlune::hotword
