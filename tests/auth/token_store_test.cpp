/*
 * Exercises TokenStore's static save, load and clear calls on real files under a temporary config
 * folder, checking file text, permission bits, returned errors and log lines. A save writes the
 * file first in importance and offers a copy to a credential store; a load may answer from either.
 * The fixture gives each test its own folders and log capture, but the credential store is set
 * through a static call and is not part of the fixture. The test that swaps it therefore puts the
 * null store back as its last step.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "auth/token_store.h"
#include "support/log_capture.h"
#include "support/temp_dirs.h"

namespace marlune::auth {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask drops
// the file type and keeps the set-id and sticky bits, so a stray one of those also breaks an
// equality check. A failed lstat gives 0, which equals neither 0700 nor 0600, so a missing file
// fails the comparison.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// GoogleTest builds a fresh fixture for each TEST_F, so files and captured lines do not pass from
// one test to the next. Within one test both accumulate, hence the clear() calls between steps.
class TokenStoreTest : public ::testing::Test {
 protected:
  fs::path dir() const { return dirs_.app_config() / "auth"; }
  testing::TempDirs dirs_;
  testing::LogCapture logs_;
};

TEST_F(TokenStoreTest, SaveWritesOwnerOnlyFilesWithTheExactText) {
  // Not even the parent exists yet, so the save has to create both folder levels itself.
  ASSERT_FALSE(fs::exists(dirs_.app_config()));
  EXPECT_EQ(TokenStore::fallback_dir(), dir());
  ASSERT_TRUE(TokenStore::save(AuthTokens{"acc", "ref", 1'700'003'600}));
  ASSERT_TRUE(TokenStore::save_user_info(UserInfo{"u1", "a@b", std::nullopt, std::nullopt, "registered"}));

  // The whole text is compared, which fixes key order, the absence of spaces and expires_at as a
  // bare number.
  EXPECT_EQ(read_file(dir() / "tokens.json"), R"({"access_token":"acc","refresh_token":"ref","expires_at":1700003600})");
  // The two unset optionals must be written as null, not left out.
  EXPECT_EQ(read_file(dir() / "user.json"),
            R"({"id":"u1","email":"a@b","display_name":null,"avatar_url":null,"account_state":"registered"})");
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(dir() / "tokens.json"), 0600u);
  EXPECT_EQ(mode_of(dir() / "user.json"), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 2);  // no temporary left

  EXPECT_TRUE(logs_.contains("INFO marlune_lib::auth::token_store] Auth tokens saved to file: " +
                             (dir() / "tokens.json").string()));
  EXPECT_TRUE(logs_.contains("Auth tokens also saved to system credential store"));
  EXPECT_TRUE(logs_.contains("Auth tokens save verified successfully"));
  EXPECT_TRUE(logs_.contains("User info also saved to credential store"));

  // The save's lines mention the credential store; without this the negative checks below would
  // see them.
  logs_.clear();
  EXPECT_EQ(TokenStore::load(), (AuthTokens{"acc", "ref", 1'700'003'600}));
  EXPECT_EQ(TokenStore::load_user_info()->id, "u1");
  // The configured store keeps nothing and has nothing to say about it.
  EXPECT_FALSE(logs_.contains("keyring"));
  EXPECT_FALSE(logs_.contains("credential store"));
  EXPECT_TRUE(logs_.contains("Auth tokens loaded from file fallback: " + (dir() / "tokens.json").string()));
}

TEST_F(TokenStoreTest, WiderModesAreNarrowedAndFailuresNamed) {
  // Folder and file exist beforehand with wider modes, so creation modes alone cannot satisfy the
  // test. The explicit chmod calls make the starting modes exact whatever the umask is.
  fs::create_directories(dir());
  ::chmod(dir().c_str(), 0755);
  write_file(dir() / "tokens.json", "old");
  ::chmod((dir() / "tokens.json").c_str(), 0644);
  ASSERT_TRUE(TokenStore::save(AuthTokens{"a", "r", 1}));
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(dir() / "tokens.json"), 0600u);

  // Where the folder should be stands a file: the save fails and says why.
  fs::remove_all(dir());
  // remove_all took away only the last folder, so its parent still stands and this puts a regular
  // file at the folder's path.
  write_file(dir(), "not a folder");
  auto saved = TokenStore::save(AuthTokens{"a", "r", 1});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "create dir error: Not a directory");
  EXPECT_FALSE(TokenStore::save_user_info(UserInfo{"u", "e", {}, {}, "registered"}));
}

TEST_F(TokenStoreTest, UnreadableRecordsLoadAsNothing) {
  // Each row sets up the two files and names the log line to expect; both loads must come back
  // empty in every row. The optionals separate a missing file (nullopt) from an empty one (""):
  // the first is silent, the second gives the EOF warning.
  struct Case {
    std::string_view name;
    std::optional<std::string> tokens;  // none: no file
    std::optional<std::string> user;
    std::string_view log;               // empty: no line at all
  };
  // The bytes 0xff and 0xfe never occur in UTF-8. That last row expects silence, unlike the rows
  // with readable text that fails to parse.
  const Case cases[] = {
      {"no files", std::nullopt, std::nullopt, ""},
      {"tokens without expiry", R"({"access_token":"a","refresh_token":"r"})", std::nullopt,
       "WARN marlune_lib::auth::token_store] Failed to parse tokens from file: missing field `expires_at` at line 1"},
      {"empty user file", std::nullopt, "", "Failed to parse user info from file: EOF while parsing a value"},
      {"user with unknown state", std::nullopt, R"({"id":"u","email":"","account_state":"pending"})",
       "Failed to parse user info from file: unknown variant `pending`, expected `registered`"},
      {"not UTF-8", "{\"access_token\":\"\xff\"}", "\xfe", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from an empty folder keeps a previous row's file from being loaded in this one.
    fs::remove_all(dir());
    fs::create_directories(dir());
    if (c.tokens) write_file(dir() / "tokens.json", *c.tokens);
    if (c.user) write_file(dir() / "user.json", *c.user);
    logs_.clear();
    EXPECT_FALSE(TokenStore::load());
    EXPECT_FALSE(TokenStore::load_user_info());
    if (c.log.empty()) {
      // The streamed message is evaluated only when the check fails, and then there is at least
      // one line, so front() is valid.
      EXPECT_TRUE(logs_.lines().empty()) << logs_.lines().front();
    } else {
      // Here a failure can also mean that nothing was logged, so the message has to test for an
      // empty list before front().
      EXPECT_TRUE(logs_.contains(c.log)) << (logs_.lines().empty() ? "" : logs_.lines().front());
    }
    // A record that cannot be read stays where it is.
    if (c.tokens) {
      EXPECT_EQ(read_file(dir() / "tokens.json"), *c.tokens);
    }
  }
}

TEST_F(TokenStoreTest, ClearRemovesWhatItCanAndNamesWhatItCannot) {
  // Nothing there: success, and no word about files.
  ASSERT_TRUE(TokenStore::clear());
  EXPECT_TRUE(logs_.lines().empty());

  ASSERT_TRUE(TokenStore::save(AuthTokens{"a", "r", 1}));
  ASSERT_TRUE(TokenStore::save_user_info(UserInfo{"u", "e", {}, {}, "registered"}));
  logs_.clear();
  ASSERT_TRUE(TokenStore::clear());
  EXPECT_FALSE(fs::exists(dir() / "tokens.json"));
  EXPECT_FALSE(fs::exists(dir() / "user.json"));
  EXPECT_TRUE(logs_.contains("Auth tokens file fallback cleared: " + (dir() / "tokens.json").string()));
  EXPECT_TRUE(logs_.contains("User info file cleared: " + (dir() / "user.json").string()));

  // "tokens.json" is a folder with something in it: three attempts, then the user record all the same.
  write_file(dir() / "tokens.json" / "inside", "x");
  // The non-empty folder at tokens.json keeps the first removal failing, while this ordinary
  // user.json shows that clear() goes on after that failure.
  ASSERT_TRUE(TokenStore::save_user_info(UserInfo{"u", "e", {}, {}, "registered"}));
  logs_.clear();
  auto cleared = TokenStore::clear();
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error(), "TokenStore clear errors: Failed to remove tokens file after 3 attempts: Is a directory");
  EXPECT_TRUE(logs_.contains("WARN marlune_lib::auth::token_store] Failed to remove tokens file (attempt 1): Is a directory"));
  EXPECT_TRUE(logs_.contains("Failed to remove tokens file (attempt 2): Is a directory"));
  // Only the first two failures get a numbered warning; the third is reported by the error line
  // that gives up.
  EXPECT_FALSE(logs_.contains("(attempt 3)"));
  EXPECT_TRUE(logs_.contains("ERROR marlune_lib::auth::token_store] Failed to remove tokens file after 3 attempts"));
  EXPECT_FALSE(fs::exists(dir() / "user.json"));

  // Both resist: one text naming both.
  write_file(dir() / "user.json" / "inside", "x");
  // The tokens.json folder is still there from the step above, so now both removals fail.
  cleared = TokenStore::clear();
  ASSERT_FALSE(cleared);
  // The parts are joined with "; ", and the user part keeps its own prefix inside the outer one.
  EXPECT_EQ(cleared.error(),
            "TokenStore clear errors: Failed to remove tokens file after 3 attempts: Is a directory; User info clear "
            "errors: Failed to remove user info file after 3 attempts: Is a directory");
}

// A store that keeps what it is given, or fails every call, for the order of the two copies.
class ScriptedStore final : public platform::CredentialStore {
 public:
  explicit ScriptedStore(bool failing) : failing_(failing) {}
  // The first argument is ignored and values are keyed by account alone. Opening succeeds even for
  // a failing store; the error comes from the entry's own calls.
  Result<std::unique_ptr<platform::CredentialEntry>, platform::CredentialError> open(std::string_view,
                                                                                  std::string_view account) override {
    return std::unique_ptr<platform::CredentialEntry>(std::make_unique<Entry>(*this, std::string(account)));
  }

 private:
  // As a nested type it may use the store's private members. It holds a plain reference, so an
  // entry must not outlive the store that opened it.
  struct Entry final : platform::CredentialEntry {
    Entry(ScriptedStore& s, std::string a) : store(s), account(std::move(a)) {}
    Result<std::string, platform::CredentialError> get_password() override {
      if (store.failing_) return unexpected(boom());
      auto it = store.kept_.find(account);
      // An absent value is reported as NoEntry, a different kind from the Other that boom()
      // returns.
      if (it == store.kept_.end()) return unexpected(platform::CredentialError{platform::CredentialError::Kind::NoEntry, {}});
      return it->second;
    }
    Result<void, platform::CredentialError> set_password(std::string_view s) override {
      if (store.failing_) return unexpected(boom());
      store.kept_[account] = std::string(s);
      return {};
    }
    Result<void, platform::CredentialError> delete_credential() override {
      if (store.failing_) return unexpected(boom());
      // Erasing an account that was never stored is a no-op and still counts as success, unlike
      // reading it.
      store.kept_.erase(account);
      return {};
    }
    static platform::CredentialError boom() { return {platform::CredentialError::Kind::Other, "boom"}; }
    ScriptedStore& store;
    std::string account;
  };
  bool failing_;
  // Values live in the store and not in the entry, so a later open() of the same account finds
  // what an earlier entry wrote.
  std::map<std::string, std::string> kept_;
};

TEST_F(TokenStoreTest, TheFileStaysTheAuthorityBesideAnyCredentialStore) {
  TokenStore::use_credential_store(std::make_shared<ScriptedStore>(true));
  ASSERT_TRUE(TokenStore::save(AuthTokens{"a", "r", 1}));
  EXPECT_TRUE(logs_.contains("WARN marlune_lib::auth::token_store] keyring save failed (file fallback OK): boom"));
  // No load() has been called by the test yet: this line comes from save() reading the tokens back
  // to verify them.
  EXPECT_TRUE(logs_.contains("keyring load error: boom, trying file fallback"));
  EXPECT_TRUE(TokenStore::load());
  auto cleared = TokenStore::clear();
  // clear() reports failure because the store refused, even though the file is gone, as the check
  // below shows.
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error(),
            "TokenStore clear errors: keyring clear error: boom; User info clear errors: keyring user clear error: boom");
  EXPECT_FALSE(fs::exists(dir() / "tokens.json"));

  // A store that keeps values is read first.
  TokenStore::use_credential_store(std::make_shared<ScriptedStore>(false));
  // The expiry of 2 differs from the 1 saved above, so a leftover of the earlier save cannot pass
  // for this one.
  ASSERT_TRUE(TokenStore::save(AuthTokens{"a", "r", 2}));
  logs_.clear();
  EXPECT_EQ(TokenStore::load()->expires_at, 2);
  // File and store hold the same tokens here, so only the log line tells which of them answered.
  EXPECT_TRUE(logs_.contains("Auth tokens loaded from system credential store"));
  ASSERT_TRUE(TokenStore::clear());
  EXPECT_TRUE(logs_.contains("Auth tokens cleared from system credential store"));
  TokenStore::use_credential_store(std::make_shared<platform::NullCredentialStore>());
}

}  // namespace
}  // namespace marlune::auth
