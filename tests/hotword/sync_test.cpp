// The hotword sync against a fake hotwords function on 127.0.0.1, with a real HTTP client.

#include "hotword/sync.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "fakes/fake_hotwords_server.h"
#include "fakes/fake_shell.h"
#include "fakes/fake_speech_server.h"
#include "hotword/cloud.h"
#include "lib/app_state.h"
#include "lib/commands/commands.h"
#include "support/app_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dirs.h"

namespace marlune {
namespace {

using namespace hotword;
using nlohmann::json;
using testing::FakeHotwordsServer;

// Appears in three roles: handed out by the token callback, expected in the Authorization header,
// and forbidden in the log.
constexpr const char* kToken = "tok-123";

// Category and enabled are left at the defaults of Hotword, which show up in the pushed JSON as
// "other" and true.
Hotword word(std::string id, std::string term, std::string updated, bool needs_sync) {
  Hotword h;
  h.id = std::move(id);
  h.term = std::move(term);
  h.scenes = hotword::default_scenes();
  h.created_at = "2025-01-01T00:00:00+00:00";
  h.updated_at = std::move(updated);
  h.needs_sync = needs_sync;
  return h;
}

// Runs a sync against the fake server with settings held in memory. Members are built in the order
// they are declared, so the temporary directories exist before the settings and the server, and
// outlast both.
class HotwordSync : public ::testing::Test {
 protected:
  // Changes only the settings in memory. Nothing is written to disk here, so a settings file found
  // after a run was saved by the sync.
  void set(std::vector<Hotword> list) {
    settings_.with([&](settings::Settings& s) { s.user_hotwords = std::move(list); });
  }
  // Returns a copy, so later changes to the settings do not affect a list already taken.
  std::vector<Hotword> list() { return settings_.with([](settings::Settings& s) { return s.user_hotwords; }); }
  Result<HotwordSyncResult, std::string> run(const std::string& base) {
    // The token comes through a callback that may fail; here it always succeeds, so an error from
    // run comes from the requests.
    return sync_hotwords_run(settings_, base, [] { return Result<std::string, std::string>(kToken); });
  }
  std::filesystem::path file() const { return dirs_.app_config() / "settings.json"; }

  testing::TempDirs dirs_;
  Guarded<settings::Settings> settings_;
  FakeHotwordsServer server_;
};

// Covers the two string steps before a request: cleaning the configured base address, and adding
// the since stamp to the endpoint.
TEST(HotwordSyncAddress, EndpointAndPullUrl) {
  struct Case {
    std::string_view base, endpoint;
  };
  // Surrounding spaces and extra slashes go, https is added when no scheme is given, and an
  // explicit http or a base path is kept. The last row holds the error message for an empty base
  // instead of an address.
  const Case cases[] = {
      {"  accounts.example.com//  ", "https://accounts.example.com/functions/v1/hotwords"},
      {"//accounts.example.com", "https://accounts.example.com/functions/v1/hotwords"},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9/functions/v1/hotwords"},
      {"https://a.example/base/", "https://a.example/base/functions/v1/hotwords"},
      {"", "Supabase URL 未配置"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto e = hotwords_endpoint(c.base);
    // Success and error share one column, so a row compares whichever of the two came back.
    EXPECT_EQ(e ? *e : e.error(), c.endpoint);
  }
  struct Stamp {
    std::optional<std::string> since;
    std::string_view url;
  };
  // No stamp means no query at all, while an empty stamp still sends "since=". The plus sign of
  // the offset must be escaped, as a bare one in a query is commonly read as a space. Other
  // characters are escaped byte by byte in UTF-8: "é" becomes %C3%A9.
  const Stamp stamps[] = {
      {std::nullopt, "E"},
      {"", "E?since="},
      {"2025-03-04T05:06:07.123456+00:00", "E?since=2025-03-04T05%3A06%3A07.123456%2B00%3A00"},
      {"a&b#c?d e/é", "E?since=a%26b%23c%3Fd%20e%2F%C3%A9"},
  };
  for (const auto& s : stamps) {
    SCOPED_TRACE(s.url);
    EXPECT_EQ(hotwords_pull_url("E", s.since), s.url);
  }
}

TEST_F(HotwordSync, AcceptedPushClearsTheFlagsThenPulls) {
  set({word("a", "甲", "2025-02-01T00:00:00+00:00", true), word("b", "乙", "2025-01-05T00:00:00+00:00", false),
       word("c", "丙", "2025-02-02T00:00:00+00:00", true)});
  // An edit made while the push is on its way must still go out next time.
  server_.on_push([this](const httplib::Request&, httplib::Response& res) {
    // Index 2 is "c", whose old term is already in the request being answered. Its flag must
    // therefore survive the push, or the new term would never be sent.
    settings_.with([](settings::Settings& s) { s.user_hotwords[2].term = "丙二"; });
    res.set_content("{}", "application/json");
  });
  server_.on_pull(FakeHotwordsServer::answer(200, "[]"));
  testing::LogCapture logs;
  auto r = run(server_.base_url() + "/");
  ASSERT_TRUE(r.has_value()) << r.error();
  // Two records had the flag, "a" and "c"; the pull answered with an empty array.
  EXPECT_EQ(*r, (HotwordSyncResult{2, 0}));
  EXPECT_EQ(to_json(*r).dump(), R"({"pushed":2,"pulled":0})");

  auto seen = server_.requests();
  // One request pushes both records and one pulls, in that order. The check also guards the
  // indexing below.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/functions/v1/hotwords");
  EXPECT_EQ(seen[0].authorization, "Bearer tok-123");
  EXPECT_EQ(seen[0].content_type, "application/json");
  // "b" was in sync and is left out. "c" goes out with the term it had before the handler changed
  // it.
  EXPECT_EQ(seen[0].body,
            R"([{"category":"other","created_at":"2025-01-01T00:00:00+00:00","enabled":true,"id":"a","scenes":)"
            R"(["general"],"term":"甲","updated_at":"2025-02-01T00:00:00+00:00"},{"category":"other","created_at":)"
            R"("2025-01-01T00:00:00+00:00","enabled":true,"id":"c","scenes":["general"],"term":"丙",)"
            R"("updated_at":"2025-02-02T00:00:00+00:00"}])");
  EXPECT_EQ(seen[1].method, "GET");
  // The stamp comes from the record that was in sync before the push.
  EXPECT_EQ(seen[1].target, "/functions/v1/hotwords?since=2025-01-05T00%3A00%3A00%2B00%3A00");
  EXPECT_EQ(seen[1].authorization, "Bearer tok-123");
  EXPECT_EQ(seen[1].accept, "application/json");
  EXPECT_EQ(seen[1].content_type, "");

  auto after = list();
  // "a" is unchanged since it was sent, so its flag is cleared; "c" no longer matches what was
  // sent and keeps its flag.
  EXPECT_FALSE(after[0].needs_sync);
  EXPECT_TRUE(after[2].needs_sync);
  // The pull brought nothing, so this save comes from the accepted push, and it includes the edit
  // made meanwhile.
  EXPECT_EQ(settings::Settings::load()->user_hotwords, after);
  EXPECT_TRUE(logs.contains("INFO marlune_lib] [Hotword] 推送 2 条到云端"));
  EXPECT_FALSE(logs.contains("拉取"));  // an empty pull saves and logs nothing
}

TEST_F(HotwordSync, RefusedPushKeepsTheFlagsAndStillPulls) {
  set({word("a", "甲", "u", true)});
  // The error body repeats the token, to check that it is removed before the body reaches the log,
  // and is long enough to be cut, with 3-byte characters that a plain byte cut could split.
  std::string long_body = std::string("token=") + kToken + ": ";
  for (int i = 0; i < 100; ++i) long_body += "错";
  server_.on_push(FakeHotwordsServer::answer(500, long_body));
  server_.on_pull(FakeHotwordsServer::answer(200, R"([{"id": "z", "term": "云"}, 3])"));
  testing::LogCapture logs;
  auto r = run(server_.base_url());
  ASSERT_TRUE(r.has_value()) << r.error();
  // pushed counts the records sent, even when the server refuses them. pulled counts both array
  // elements, although the bare 3 cannot be merged.
  EXPECT_EQ(*r, (HotwordSyncResult{1, 2}));
  EXPECT_EQ(server_.methods(), (std::vector<std::string>{"POST", "GET"}));
  EXPECT_EQ(server_.requests()[1].target, "/functions/v1/hotwords");  // nothing in sync: no stamp
  // The limit applies after redaction. Cutting first would leave 15 bytes of prefix and room for
  // 61 of the characters (15 + 183 = 198); the longer replacement text leaves room for 60.
  std::string cut = "token=[redacted]: ";
  for (int i = 0; i < 60; ++i) cut += "错";  // 18 + 180 bytes; the next character would pass 200
  std::string warn;
  for (const auto& l : logs.lines())
    if (l.find("推送失败") != std::string::npos) warn = l;
  EXPECT_NE(warn.find("WARN marlune_lib] [Hotword] 推送失败 HTTP 500 Internal Server Error: " + cut), std::string::npos)
      << warn;
  // The previous check would also pass on a longer text; this one makes sure that the body ends
  // after 60 characters.
  EXPECT_EQ(warn.find(cut + "错"), std::string::npos) << warn;
  EXPECT_FALSE(logs.contains(kToken));
  auto after = list();
  ASSERT_EQ(after.size(), 2u);
  // The refused record keeps its flag, so the next sync sends it again, and the pulled one is
  // appended behind it.
  EXPECT_TRUE(after[0].needs_sync);
  EXPECT_EQ(after[1].term, "云");
  EXPECT_TRUE(logs.contains("INFO marlune_lib] [Hotword] 拉取 2 条"));
}

// A push that gets no answer at all ends the sync with an error. An unusable pull does not: the
// run succeeds with 0 pulled and leaves the list and the disk alone.
TEST_F(HotwordSync, FailuresAndUnusablePulls) {
  struct Case {
    std::string_view name;
    bool dead_backend;
    FakeHotwordsServer::Handler pull;
    std::string outcome;  // the error, or "pushed/pulled"
    std::string log;
  };
  // Only the first row has a word to push, so it fails before a pull is tried. The others have
  // nothing to push and go straight to the pull.
  const Case cases[] = {
      {"push not completed", true, nullptr, "热词推送失败: ", ""},
      {"pull refused", false, FakeHotwordsServer::answer(503, "down"), "0/0",
       "WARN marlune_lib] [Hotword] 拉取失败 HTTP 503 Service Unavailable"},
      {"pull not JSON", false, FakeHotwordsServer::answer(200, "<html>"), "0/0", ""},
      {"pull not an array", false, FakeHotwordsServer::answer(200, R"({"id": "x", "term": "y"})"), "0/0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what an earlier row may have left, so the check at the end speaks for this row alone.
    std::filesystem::remove(file());
    set({word("a", "甲", "u", c.dead_backend)});
    // The first row has no handler, and needs none: its base address does not lead to the fake
    // server.
    if (c.pull) server_.on_pull(c.pull);
    testing::LogCapture logs;
    auto base = c.dead_backend ? "http://127.0.0.1:" + std::to_string(testing::closed_port()) : server_.base_url();
    auto r = run(base);
    auto outcome = r ? std::to_string(r->pushed) + "/" + std::to_string(r->pulled) : r.error();
    // Compares only the beginning, because the text after "热词推送失败: " depends on how the connection
    // failed.
    EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome);
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.contains(c.log));
    }
    // The flag is compared too: a push that was not completed must leave the word marked for the
    // next sync.
    EXPECT_EQ(list(), (std::vector<Hotword>{word("a", "甲", "u", c.dead_backend)}));
    EXPECT_FALSE(std::filesystem::exists(file()));  // nothing saved
  }
}

// The since stamp must come from words in sync before the push. Taken after it, the second
// device's own June word would set the stamp, and the January word from the first device would
// never be fetched.
TEST_F(HotwordSync, AFirstSyncAfterAnAddStillPullsTheOlderCloudWords) {
  Guarded<settings::Settings> first_device;
  first_device.with([](settings::Settings& s) { s.user_hotwords = {word("a", "甲", "2025-01-01T10:00:00+00:00", true)}; });
  auto token = [] { return Result<std::string, std::string>(kToken); };
  // Without a stamp the pull is a full one and returns the word just pushed, hence 1 pulled.
  ASSERT_EQ(sync_hotwords_run(first_device, server_.base_url(), token), (HotwordSyncResult{1, 1}));

  // The second device adds a newer word, then syncs for the first time.
  set({word("b", "乙", "2025-06-01T10:00:00+00:00", true)});
  auto r = run(server_.base_url());
  // One word pushed; the full pull then returns it together with the first device's word, which
  // makes 2.
  ASSERT_EQ(r, (HotwordSyncResult{1, 2}));
  auto after = list();
  ASSERT_EQ(after.size(), 2u);
  // The device's own word keeps its place and the pulled one is appended, even though its stamp is
  // older.
  EXPECT_EQ(after[0].term, "乙");
  EXPECT_EQ(after[1].term, "甲");
  EXPECT_FALSE(after[0].needs_sync || after[1].needs_sync);

  // Both in sync now: the next pull asks only for what changed after the newest of them.
  ASSERT_EQ(run(server_.base_url()), (HotwordSyncResult{0, 0}));
  // Of the January and June stamps the newer one is sent. The June word itself does not come back,
  // as the count of 0 shows.
  EXPECT_EQ(server_.requests().back().target, "/functions/v1/hotwords?since=2025-06-01T10%3A00%3A00%2B00%3A00");
}

// The cloud has no delete: what is deleted here is remembered here, and no later pull brings it
// back, whether the since stamp moves back (the newest record went) or there is none (all went).
TEST(HotwordSyncDeletion, ADeletedHotwordStaysDeletedOnThisDevice) {
  // Declared first, so the directories are in place before the app state is created and are
  // removed only after it is gone.
  testing::TempDirs dirs;
  FakeHotwordsServer server;
  auto state = testing::fresh_app_state();
  // Deletion goes through the real command instead of an edit of the list, because the command is
  // what also records the deleted id on disk.
  CommandDispatcher dispatcher(CommandContext{state, std::make_shared<testing::FakeShell>()}, command_table());
  auto del = [&](const std::string& id) {
    auto r = testing::call_command(dispatcher, "delete_hotword", {{"id", id}});
    // A successful delete returns JSON null, so the tests compare with "null"; a failure shows its
    // error text instead.
    return r ? r->dump() : r.error();
  };
  auto sync = [&] {
    return sync_hotwords_run(state->settings, server.base_url(),
                             [] { return Result<std::string, std::string>(kToken); });
  };
  auto terms = [&] {
    std::vector<std::string> out;
    for (const auto& h : state->settings.with([](settings::Settings& s) { return s.user_hotwords; })) out.push_back(h.term);
    return out;
  };
  // Holds the deleted ids between syncs, apart from the settings, and exists only while there is
  // an id to remember.
  const auto record = dirs.app_config() / "deleted_hotwords.json";
  state->settings.with([](settings::Settings& s) {
    s.user_hotwords = {word("a", "甲", "2025-01-01T00:00:00+00:00", true), word("b", "乙", "2025-02-01T00:00:00+00:00", true)};
  });
  // Both words are pushed and come back in the full pull. They are now in sync, so a later delete
  // can record their own stamps.
  ASSERT_EQ(sync(), (HotwordSyncResult{2, 2}));

  // The newest record goes: the stamp moves back to "a", and the cloud answers with "b" again.
  ASSERT_EQ(del("b"), "null");
  struct stat st {};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // "b" is newer than the stamp of "a", so the cloud returns it. It counts as pulled but is not
  // put back.
  ASSERT_EQ(sync(), (HotwordSyncResult{0, 1}));
  EXPECT_EQ(server.requests().back().target, "/functions/v1/hotwords?since=2025-01-01T00%3A00%3A00%2B00%3A00");
  EXPECT_EQ(terms(), std::vector<std::string>{"甲"});
  // Reads the saved settings, to check that the deleted word is gone from disk as well as from
  // memory.
  EXPECT_EQ(settings::Settings::load()->user_hotwords.size(), 1u);

  // All of them go: a full pull returns both, and both stay deleted.
  ASSERT_EQ(del("a"), "null");
  // With no word left there is no stamp, so the pull is a full one and returns both records.
  ASSERT_EQ(sync(), (HotwordSyncResult{0, 2}));
  EXPECT_EQ(server.requests().back().target, "/functions/v1/hotwords");
  EXPECT_TRUE(terms().empty());
  // The same pull again: skipping an id once must not use up the memory of its deletion.
  ASSERT_EQ(sync(), (HotwordSyncResult{0, 2}));
  EXPECT_TRUE(terms().empty());

  // Once the cloud no longer returns an id, it is forgotten; the one still returned stays.
  server.on_pull(FakeHotwordsServer::answer(
      200, R"([{"id":"a","term":"甲","updated_at":"2025-01-01T00:00:00+00:00"}])"));
  // This is still a full pull, so the absence of "b" means the cloud no longer has it.
  ASSERT_EQ(sync(), (HotwordSyncResult{0, 1}));
  EXPECT_TRUE(terms().empty());
  const auto kept = json::parse(testing::read_file(record));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["id"], "a");
  server.on_pull(FakeHotwordsServer::answer(200, "[]"));
  ASSERT_EQ(sync(), (HotwordSyncResult{0, 0}));
  // With "a" missing from a full pull too, no id is left to remember, and the file is removed
  // instead of being kept as an empty list.
  EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(HotwordSync, APullOverItsBoundsIsCutWithAWarning) {
  set({});
  json pulled = json::array();
  // One character over the term bound. It is skipped as oversized and takes no slot in the list,
  // so it does not count among the records left unmerged.
  pulled.push_back({{"id", "long"}, {"term", std::string(201, 'x')}});
  for (std::size_t i = 0; i < hotword::kMaxListAfterPull + 5; ++i)
    pulled.push_back({{"id", "n" + std::to_string(i)}, {"term", "w"}});
  server_.on_pull(FakeHotwordsServer::answer(200, pulled.dump()));
  testing::LogCapture logs;
  auto r = run(server_.base_url());
  ASSERT_TRUE(r.has_value()) << r.error();
  // The count covers the whole array: 1 oversized + 2000 merged + 5 after the stop = 2006.
  EXPECT_EQ(r->pulled, pulled.size());
  EXPECT_EQ(list().size(), hotword::kMaxListAfterPull);
  EXPECT_TRUE(logs.contains("WARN marlune_lib] [Hotword] skipped 1 pulled records over the size bounds"));
  // The text spells out 2000, so a change to kMaxListAfterPull has to be made here too.
  EXPECT_TRUE(logs.contains("WARN marlune_lib] [Hotword] pull merge stopped at 2000 hotwords; 5 records not merged"));
}

}  // namespace
}  // namespace marlune
