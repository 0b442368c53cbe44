#include "auth/pending_sign_in.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "auth/auth_log.h"
#include "auth/token_store.h"
#include "common/file_read.h"

namespace marlune::auth::pending_sign_in {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStartedAt = "started_at";

// Removes the record unless a folder stands in its place (then nothing can be recorded either,
// and begin() says so). The error when it is still there.
std::error_code remove_record(const fs::path& p) {
  std::error_code ec;
  const auto status = fs::symlink_status(p, ec);
  if (ec || status.type() == fs::file_type::not_found || status.type() == fs::file_type::directory) return {};
  fs::remove(p, ec);
  return ec;
}

}  // namespace

fs::path path() { return TokenStore::fallback_dir() / "pending_sign_in.json"; }

Result<void, std::string> begin(std::int64_t now) {
  const nlohmann::json record = {{kStartedAt, now}};
  return TokenStore::save_to_file(path(), record.dump());
}

bool take(std::int64_t now) {
  const fs::path p = path();
  auto text = read_regular_file(p);
  const auto kept = remove_record(p);
  if (!text) {
    if (text.error() != std::errc::no_such_file_or_directory)
      auth_log().warn("Unreadable pending sign-in record: {}", text.error().message());
    return false;
  }
  // A record that stays would let every later return in as well.
  if (kept) {
    auth_log().warn("Refusing the sign-in return: the pending sign-in record could not be removed: {}", kept.message());
    return false;
  }
  const auto record = nlohmann::json::parse(*text, nullptr, false);
  if (!record.is_object() || !record.contains(kStartedAt) || !record[kStartedAt].is_number_integer()) return false;
  const auto started = record[kStartedAt].get<std::int64_t>();
  // A start "in the future" is a changed clock or a forged record: not ours to trust.
  return started <= now && now - started < kLifetime.count();
}

void clear() {
  if (auto kept = remove_record(path())) auth_log().warn("Failed to remove the pending sign-in record: {}", kept.message());
}

}  // namespace marlune::auth::pending_sign_in
