/*
 * Keeps the token pair and the user record as JSON text in two places: private files in one folder
 * and a replaceable credential store. Saving writes the file first and fails if that fails, while
 * trouble with the credential store is only logged. Loading asks the credential store first and
 * turns to the file when it yields no readable record. Clearing goes through both places and
 * gathers the problems into one text. The credential store in use is process-wide state behind a
 * mutex, with a null store in its place until use_credential_store supplies one.
 */
#include "common/utf8.h"
#include "auth/token_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/file_read.h"
#include "common/file_write.h"
#include "common/log.h"
#include "common/paths.h"

namespace marlune::auth {
namespace {

namespace fs = std::filesystem;
using platform::CredentialError;

// Saving, loading and clearing find an entry by this name. Changing it would leave entries from
// earlier runs unread and uncleared.
constexpr std::string_view kTokensAccount = "auth_tokens";
constexpr std::string_view kUserAccount = "auth_user_info";
// Three attempts mean two pauses of 100 ms, so a removal that keeps failing blocks its caller for
// at least 200 ms per file.
constexpr int kRemoveAttempts = 3;

spdlog::logger& store_log() { return log::get("marlune_lib::auth::token_store"); }

// Guards the g_store pointer only. Calls on the store itself run after the lock is released, so
// they may overlap.
std::mutex g_store_mutex;
std::shared_ptr<platform::CredentialStore> g_store;

// Returns a shared copy, so a store that use_credential_store replaces meanwhile stays alive until
// the caller is done with it. The null store is made on first need, which spares callers a null
// check.
std::shared_ptr<platform::CredentialStore> credential_store() {
  std::lock_guard lock(g_store_mutex);
  if (!g_store) g_store = std::make_shared<platform::NullCredentialStore>();
  return g_store;
}

fs::path tokens_path() { return TokenStore::fallback_dir() / "tokens.json"; }
fs::path user_path() { return TokenStore::fallback_dir() / "user.json"; }

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Removes the file in up to three attempts; the problem text when all of them failed.
std::optional<std::string> remove_with_retries(const fs::path& path, std::string_view what_warn,
                                               std::string_view what_error, std::string_view cleared) {
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // present. unlink below likewise removes the link and not its target.
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  if (ec) return std::nullopt;  // not there: nothing to do
  for (int attempt = 1; attempt <= kRemoveAttempts; ++attempt) {
    if (::unlink(path.c_str()) == 0) {
      // The texts arrive as parameters, so fmt::runtime is needed in place of compile-time
      // checking. Their placeholders must match by hand: `cleared` takes the path, `what_warn` the
      // attempt number and the reason, `what_error` the attempt count and the reason.
      store_log().info(fmt::runtime(cleared), path.string());
      return std::nullopt;
    }
    // errno is turned into text at once, before the logging and sleeping below can overwrite it.
    const std::string why = errno_text(errno);
    if (attempt < kRemoveAttempts) {
      store_log().warn(fmt::runtime(what_warn), attempt, why);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else {
      std::string problem = fmt::format(fmt::runtime(what_error), kRemoveAttempts, why);
      store_log().error("{}", problem);
      return problem;
    }
  }
  return std::nullopt;
}

// Puts the separator only between parts: "a" and "b" give "a; b", and an empty list gives an empty
// string.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

}  // namespace

// A null pointer is accepted: the next credential_store() call then puts a null store in its
// place.
void TokenStore::use_credential_store(std::shared_ptr<platform::CredentialStore> store) {
  std::lock_guard lock(g_store_mutex);
  g_store = std::move(store);
}

// The last resort is the current directory, so the place then depends on where the program was
// started. pending_sign_in keeps its record in this folder as well.
fs::path TokenStore::fallback_dir() {
  auto base = paths::config_dir();
  if (!base) base = paths::data_dir();
  return base.value_or(fs::path(".")) / "marlune" / "auth";
}

// The folder is made first because the temporary file needs it. Callers get the failing step and
// its reason as text.
Result<void, std::string> TokenStore::save_to_file(const fs::path& path, std::string_view text) {
  if (auto made = make_private_dir(path.parent_path()); !made)
    return unexpected(fmt::format("create dir error: {}", made.error().message()));
  // A temporary file made owner-only (and never through a link), flushed, then renamed over
  // the old one: the record is there whole or not at all, and never wider than 0600.
  if (auto written = write_file_atomic(path, text, 0600); !written)
    return unexpected(fmt::format("file write error: {}", written.error().message()));
  return {};
}

std::optional<std::string> TokenStore::load_from_file(const fs::path& path) {
  // A FIFO or device in its place is refused at once: start-up reads these on the main thread.
  auto text = read_regular_file(path);
  // A missing file, an unreadable one and invalid UTF-8 all give nullopt, so callers cannot tell
  // them apart.
  if (!text || !utf8::valid(*text)) return std::nullopt;
  return std::move(*text);
}

Result<void, std::string> TokenStore::save(const AuthTokens& tokens) {
  const std::string text = to_json_text(tokens);
  const fs::path path = tokens_path();
  // The file is written before the credential store is tried, so a failure there still leaves a
  // complete record on disk. A failure here ends the save before the credential store is touched.
  if (auto saved = save_to_file(path, text); !saved) return saved;
  store_log().info("Auth tokens saved to file: {}", path.string());
  // `entry` stays in scope through the whole else-if chain, which is why the next condition can
  // use it once opening has succeeded.
  if (auto entry = credential_store()->open(kCredentialService, kTokensAccount); !entry) {
    store_log().warn("keyring init failed (file fallback OK): {}", entry.error().message());
  } else if (auto set = (*entry)->set_password(text); !set) {
    store_log().warn("keyring save failed (file fallback OK): {}", set.error().message());
  } else {
    store_log().info("Auth tokens also saved to system credential store");
  }
  // The check goes through load(), the way a later start reads the pair: credential store first,
  // then the file. It tests that a pair can be read and does not compare it with `tokens`.
  if (!load()) {
    store_log().error("Auth tokens save verification FAILED: read-back returned None");
    return unexpected(std::string("Token save verification failed"));
  }
  store_log().info("Auth tokens save verified successfully");
  return {};
}

// The file is read whenever the credential store gives no usable pair: it cannot be opened,
// reports an error, or holds text that read_auth_tokens refuses. That last case goes on without a
// log line. nullopt means that neither place had a readable pair.
std::optional<AuthTokens> TokenStore::load() {
  if (auto entry = credential_store()->open(kCredentialService, kTokensAccount)) {
    auto secret = (*entry)->get_password();
    if (secret) {
      if (auto tokens = read_auth_tokens(*secret)) {
        store_log().info("Auth tokens loaded from system credential store");
        return *tokens;
      }
    } else if (secret.error().kind == CredentialError::Kind::NoStorageAccess) {
      store_log().warn("No credential storage access, trying file fallback");
    } else if (secret.error().kind == CredentialError::Kind::Other) {
      store_log().warn("keyring load error: {}, trying file fallback", secret.error().message());
    }
  }
  const fs::path path = tokens_path();
  auto text = load_from_file(path);
  if (!text) return std::nullopt;
  auto tokens = read_auth_tokens(*text);
  if (!tokens) {
    store_log().warn("Failed to parse tokens from file: {}", tokens.error().text());
    return std::nullopt;
  }
  store_log().info("Auth tokens loaded from file fallback: {}", path.string());
  return *tokens;
}

// Follows the order of save() but without the read-back, so success means that the file was
// written.
Result<void, std::string> TokenStore::save_user_info(const UserInfo& user) {
  const std::string text = to_json_text(user);
  const fs::path path = user_path();
  if (auto saved = save_to_file(path, text); !saved) return saved;
  store_log().info("User info saved to file: {}", path.string());
  if (auto entry = credential_store()->open(kCredentialService, kUserAccount); !entry) {
    store_log().warn("keyring init failed for user info (file fallback OK): {}", entry.error().message());
  } else if (auto set = (*entry)->set_password(text); !set) {
    store_log().warn("keyring user save failed (file fallback OK): {}", set.error().message());
  } else {
    store_log().info("User info also saved to credential store");
  }
  return {};
}

// Same order as load(), but only an error of kind Other is logged before the file is tried; the
// remaining kinds pass quietly.
std::optional<UserInfo> TokenStore::load_user_info() {
  if (auto entry = credential_store()->open(kCredentialService, kUserAccount)) {
    auto secret = (*entry)->get_password();
    if (secret) {
      if (auto user = read_user_info(*secret)) {
        store_log().info("User info loaded from credential store");
        return *user;
      }
    } else if (secret.error().kind == CredentialError::Kind::Other) {
      store_log().warn("keyring user load error: {}, trying file fallback", secret.error().message());
    }
  }
  const fs::path path = user_path();
  auto text = load_from_file(path);
  if (!text) return std::nullopt;
  auto user = read_user_info(*text);
  if (!user) {
    store_log().warn("Failed to parse user info from file: {}", user.error().text());
    return std::nullopt;
  }
  store_log().info("User info loaded from file fallback: {}", path.string());
  return *user;
}

namespace {

void clear_entry(std::string_view account, std::string_view cleared, std::string_view problem_text,
                 std::vector<std::string>& problems) {
  auto entry = credential_store()->open(kCredentialService, account);
  if (!entry) return;
  auto deleted = (*entry)->delete_credential();
  if (deleted) {
    store_log().info(fmt::runtime(cleared));
  } else if (deleted.error().kind != CredentialError::Kind::NoEntry) {
    std::string problem = fmt::format(fmt::runtime(problem_text), deleted.error().message());
    store_log().warn("{}", problem);
    problems.push_back(std::move(problem));
  }
}

// The two removals are independent: a problem with the credential entry does not keep the file
// from being removed. Both clear() and clear_user_info() use this and put their own prefix before
// the problems.
std::vector<std::string> clear_user_parts() {
  std::vector<std::string> problems;
  clear_entry(kUserAccount, "User info cleared from credential store", "keyring user clear error: {}", problems);
  if (auto p = remove_with_retries(user_path(), "Failed to remove user info file (attempt {}): {}",
                                   "Failed to remove user info file after {} attempts: {}",
                                   "User info file cleared: {}"))
    problems.push_back(std::move(*p));
  return problems;
}

}  // namespace

Result<void, std::string> TokenStore::clear() {
  std::vector<std::string> token_problems;
  clear_entry(kTokensAccount, "Auth tokens cleared from system credential store", "keyring clear error: {}",
              token_problems);
  if (auto p = remove_with_retries(tokens_path(), "Failed to remove tokens file (attempt {}): {}",
                                   "Failed to remove tokens file after {} attempts: {}",
                                   "Auth tokens file fallback cleared: {}"))
    token_problems.push_back(std::move(*p));
  // The user record goes even when the tokens would not.
  const auto user_problems = clear_user_parts();
  // The user problems are folded into one element, so the text nests: "TokenStore clear errors:
  // keyring clear error: X; User info clear errors: Y; Z".
  if (!user_problems.empty()) token_problems.push_back(fmt::format("User info clear errors: {}", join(user_problems)));
  if (token_problems.empty()) return {};
  return unexpected(fmt::format("TokenStore clear errors: {}", join(token_problems)));
}

// Removes the user record alone; the tokens stay in both places.
Result<void, std::string> TokenStore::clear_user_info() {
  const auto problems = clear_user_parts();
  if (problems.empty()) return {};
  return unexpected(fmt::format("User info clear errors: {}", join(problems)));
}

}  // namespace marlune::auth
