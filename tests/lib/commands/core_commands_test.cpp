#include <condition_variable>
#include <future>

#include <gtest/gtest.h>

#include "common/stop_scope.h"
#include "fakes/fake_shell.h"
#include "support/app_fixture.h"
#include "lib/app_state.h"
#include "lib/commands/commands.h"
#include "lib/island.h"
#include "support/log_capture.h"
#include "support/temp_dirs.h"

namespace marlune {
namespace {

using namespace std::chrono_literals;
using settings::IslandDockEdge;
using settings::IslandLayout;
using settings::IslandLayoutMode;

// The shell is kept as a member, so tests can set monitors and read window positions after a
// command.
class CoreCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::Settings s;
    // A known device id lets a test tell the stored value from one sent by the page.
    s.device_id = "dev";
    state_ = testing::fresh_app_state(s);
    shell_ = std::make_shared<testing::FakeShell>();
    dispatcher_ = std::make_unique<CommandDispatcher>(CommandContext{state_, shell_}, command_table());
  }

  // Returns the raw reply, so tests can tell a failure from a value and still see the key order.
  shell::CommandReply call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    return testing::call_command(*dispatcher_, name, args);
  }

  testing::TempDirs dirs_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<testing::FakeShell> shell_;
  std::unique_ptr<CommandDispatcher> dispatcher_;
};

TEST_F(CoreCommands, DispatchNamesAndArgumentTexts) {
  // command is looked up exactly as written, while name only labels the case in failure output.
  struct Case {
    std::string_view name;
    std::string command;
    nlohmann::json args;
    std::string error;  // empty: succeeds
  };
  // Names must match exactly: a different case, a trailing blank or a missing letter is "not
  // found", and the blank shows up as two spaces in the message. A missing key and a null differ:
  // properties may be null but must be present, whereas null for a boolean is a type error.
  // Unknown extra keys are ignored.
  const Case cases[] = {
      {"case differs", "Get_settings", {}, "Command Get_settings not found"},
      {"trailing blank", "get_settings ", {}, "Command get_settings  not found"},
      {"truncated", "get_setting", {}, "Command get_setting not found"},
      {"missing key", "set_onboarding_completed", {},
       "invalid args `completed` for command `set_onboarding_completed`: command set_onboarding_completed missing "
       "required key completed"},
      {"wrong type", "set_onboarding_active", {{"active", "yes"}},
       "invalid args `active` for command `set_onboarding_active`: invalid type: string, expected a boolean"},
      {"null required", "set_onboarding_active", {{"active", nullptr}},
       "invalid args `active` for command `set_onboarding_active`: invalid type: null, expected a boolean"},
      {"extra key ignored", "set_onboarding_active", {{"active", true}, {"other", 1}}, ""},
      {"bad record", "save_island_layout", {{"islandLayout", {{"mode", "sideways"}}}},
       "invalid args `islandLayout` for command `save_island_layout`: unknown variant `sideways`, expected one of "
       "`top-center`, `docked`, `freeform`"},
      {"no args object", "get_settings", nullptr, ""},
      {"any value still required", "track_analytics_event", {{"event", "e"}},
       "invalid args `properties` for command `track_analytics_event`: command track_analytics_event missing "
       "required key properties"},
      {"null is a value", "track_analytics_event", {{"event", "e"}, {"properties", nullptr}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(c.command, c.args);
    // Success is mapped to an empty string, so one comparison covers both outcomes.
    EXPECT_EQ(r ? std::string() : r.error(), c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(dirs_.app_config() / "settings.json"));  // nothing saved by a refusal
}

TEST_F(CoreCommands, GetSettingsKeepsFileOrderAndNeverTheLegacyFlag) {
  // The flag is set to true first, so its absence from the reply cannot be put down to a default
  // value.
  state_->settings.with([](auto& s) { s.onboarding_completed = true; });
  auto r = call("get_settings");
  ASSERT_TRUE(r.has_value());
  // Comparing the dumped text, not the parsed values, makes the key order part of the check.
  EXPECT_EQ(r->dump(), settings::to_json(state_->settings.get()).dump());
  EXPECT_EQ(r->begin().key(), "api_mode");
  EXPECT_FALSE(r->contains("onboarding_completed"));
}

TEST_F(CoreCommands, SaveSettingsUpdatesKeysLogsAndKeepsNativeOwnedFields) {
  testing::LogCapture logs;
  // Puts a hotword and a user entry into the live settings only. The page's copy below lacks both,
  // so a plain overwrite would lose them.
  state_->settings.with([](auto& s) {
    s.user_hotwords.push_back(hotword::Hotword::create("Kept", hotword::HotwordCategory::Tool, {}));
    s.onboarding_completed_users["u1"] = true;
  });
  auto page_copy = settings::to_json(settings::Settings{});  // an older copy: no hotwords, no users
  page_copy["hotkey_trigger"] = "F5";
  page_copy["command_activation"] = "dedicated_key";
  page_copy["device_id"] = "from-page";
  ASSERT_TRUE(call("save_settings", {{"newSettings", nlohmann::json::parse(page_copy.dump())}}).has_value());
  // The hotkey configuration is separate from the settings record and has to be updated by the
  // same save.
  EXPECT_EQ(state_->hotkey_config->trigger_key.get(), settings::TriggerKey::F5);
  EXPECT_EQ(state_->hotkey_config->command_activation.get(), settings::CommandActivationMode::DedicatedKey);
  auto live = state_->settings.get();
  EXPECT_EQ(live.hotkey_trigger, settings::TriggerKey::F5);
  // The empty hotword list, the missing user entry and the device id "from-page" sent by the page
  // must all lose against the live values.
  ASSERT_EQ(live.user_hotwords.size(), 1u);
  EXPECT_EQ(live.onboarding_completed_users.at("u1"), true);
  EXPECT_EQ(live.device_id, "dev");
  // The kept fields must reach the file as well, or they would be gone after a restart.
  auto loaded = settings::Settings::load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->hotkey_trigger, settings::TriggerKey::F5);
  EXPECT_EQ(loaded->user_hotwords.size(), 1u);
  // All four keys are logged on a save, in this order, even the long record key and the command
  // key, which the page left at their defaults.
  const std::vector<std::string> expected = {"Trigger key updated to: F5", "Long record key updated to: Space",
                                             "Command key updated to: Win",
                                             "Command activation mode updated to: DedicatedKey"};
  std::vector<std::string> got;
  // Collecting matches in log order makes the final comparison catch a missing, repeated or
  // swapped line, while unrelated lines are skipped.
  for (const auto& l : logs.lines()) {
    for (const auto& e : expected) {
      if (l.ends_with("INFO marlune_lib] " + e)) got.push_back(e);
    }
  }
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(logs.contains("Microphone changed"));
}

TEST_F(CoreCommands, SaveSettingsWriteFailureStillAppliesTheRecord) {
  // A directory with the file's name makes the write fail.
  std::filesystem::create_directories(dirs_.app_config() / "settings.json");
  auto page = nlohmann::json::parse(settings::to_json(settings::Settings{}).dump());
  page["analytics_enabled"] = false;
  page["selected_microphone"] = "USB";
  auto r = call("save_settings", {{"newSettings", page}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("IO error: ", 0), 0u) << r.error();
  auto got = call("get_settings");
  // The command reports the IO error, yet the new values are already live. A caller must not take
  // the error to mean that nothing changed.
  EXPECT_EQ((*got)["analytics_enabled"], false);
  EXPECT_EQ((*got)["selected_microphone"], "USB");
}

TEST_F(CoreCommands, SaveSettingsMovesTheIslandOnlyWhenTheLayoutChanged) {
  // One monitor of 1440 by 900 at scale 1.0 fixes the geometry, so the expected position is exact.
  shell_->set_monitors({shell::Monitor{"m", 0, 0, 1440, 900, 1.0}});
  auto page = nlohmann::json::parse(settings::to_json(state_->settings.get()).dump());
  ASSERT_TRUE(call("save_settings", {{"newSettings", page}}).has_value());
  // The first save sends the current layout back unchanged, so the window stays at x 0.
  EXPECT_EQ(shell_->window(shell::kIsland).x, 0);
  page["island_layout"]["mode"] = "docked";
  page["island_layout"]["dock_edge"] = "bottom";
  ASSERT_TRUE(call("save_settings", {{"newSettings", page}}).has_value());
  // Only the change to a bottom dock positions the window: 506 from the left and 676 from the top
  // of the 900 high monitor.
  EXPECT_EQ(shell_->window(shell::kIsland).x, 506);
  EXPECT_EQ(shell_->window(shell::kIsland).y, 676);
}

TEST_F(CoreCommands, SaveSettingsReopensTheMicrophoneWithoutWaitingForIt) {
  testing::LogCapture logs;
  auto page = nlohmann::json::parse(settings::to_json(state_->settings.get()).dump());
  page["selected_microphone"] = "USB Mic";
  // Declared outside the block on purpose: if the wait below fails, slot is released first, and
  // only then does the future's destructor wait for the running call. The other way round, a
  // command stuck on the slot would hang the test.
  std::future<shell::CommandReply> reply;
  {
    // A dictation is starting and holds the microphone slot: the command answers all the same.
    auto slot = state_->audio_manager.lock();
    // Runs on a second thread because this one holds the slot, and a command that waited for it
    // would otherwise block the test itself.
    reply = std::async(std::launch::async, [&] { return call("save_settings", {{"newSettings", page}}); });
    ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
  }
  auto r = reply.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, nullptr);
  EXPECT_TRUE(logs.contains(R"(Microphone changed to: Some("USB Mic"), recreating AudioManager...)"));
  // The reopening goes on after the reply, so its result can be looked for in the log only once
  // the reopener is idle.
  ASSERT_TRUE(state_->microphone_reopener.wait_idle(10s));
  // Either outcome passes, since the machine running the test may have no usable input device.
  EXPECT_TRUE(logs.contains("AudioManager recreated with new microphone") ||
              logs.contains("Failed to create AudioManager with new mic (will retry on recording): "));
}

TEST(MicrophoneReopener, OpensOneAtATimeAndOnlyTheNewestWaitingChoice) {
  AudioManagerSlot slot;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::optional<std::string>> opened;
  bool released = false;
  // The opener notes each request and then blocks until released, which keeps the first open in
  // progress while others queue up. It returns an error, so no real device is needed. The objects
  // it captures are declared before the reopener and so outlive it.
  MicrophoneReopener reopener(slot, [&](const std::optional<std::string>& mic)
                                        -> Result<std::unique_ptr<audio::AudioManager>, audio::AudioError> {
    std::unique_lock lock(mutex);
    opened.push_back(mic);
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return released; });
    return unexpected(audio::AudioError::no_input_device());
  });
  reopener.reopen("A");
  {
    // Waits until the open of "A" has really begun. Otherwise "B" could arrive while "A" was still
    // waiting and replace it.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return opened.size() == 1; }));
  }
  reopener.reopen("B");
  reopener.reopen(std::nullopt);  // back to the default input: the newest choice
  {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
  ASSERT_TRUE(reopener.wait_idle(10s));
  // "B" was still waiting when the default input was asked for, so it is dropped and never opened.
  // With released already true, the second open returns at once.
  EXPECT_EQ(opened, (std::vector<std::optional<std::string>>{"A", std::nullopt}));
}

TEST(MicrophoneReopener, AQuitEndsTheOpenInProgress) {
  AudioManagerSlot slot;
  std::mutex mutex;
  // The _any variant is needed because its wait_for accepts a stop token.
  std::condition_variable_any cv;
  bool opening = false;
  bool saw_stop = false;
  MicrophoneReopener reopener(slot, [&](const std::optional<std::string>&)
                                        -> Result<std::unique_ptr<audio::AudioManager>, audio::AudioError> {
    std::unique_lock lock(mutex);
    opening = true;
    cv.notify_all();
    // A device that would take far longer than any quit may wait.
    cv.wait_for(lock, current_stop_token(), 600s, [] { return false; });
    // Records whether the wait ended through the stop request and not through the timeout.
    saw_stop = current_stop_token().stop_requested();
    return unexpected(audio::AudioError::no_input_device());
  });
  reopener.reopen("A");
  {
    // The shutdown must meet an open in progress, so the test first waits for the opener to be
    // entered.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return opening; }));
  }
  reopener.shut_down();
  // Read without the mutex, which relies on shut_down returning only after the opener has
  // finished.
  EXPECT_TRUE(saw_stop);
  reopener.reopen("B");  // after the quit: nothing opens, nothing waits
  // A zero wait passes only if the reopener is idle already, so a request accepted after the
  // shutdown would fail here.
  EXPECT_TRUE(reopener.wait_idle(0ms));
  EXPECT_EQ(slot.get(), nullptr);
}

TEST_F(CoreCommands, OnboardingPerUserAndCleanup) {
  EXPECT_EQ(*call("get_onboarding_completed"), false);
  ASSERT_TRUE(call("set_onboarding_completed", {{"completed", true}}).has_value());
  EXPECT_EQ(*call("get_onboarding_completed"), false);  // nobody signed in: nothing recorded
  // From here on the flag belongs to the signed-in user's id, so the same command that recorded
  // nothing above now takes effect.
  state_->auth->set_current_user(auth::UserInfo{"user-a", "a@x", {}, {}, "registered"});
  ASSERT_TRUE(call("set_onboarding_completed", {{"completed", true}}).has_value());
  EXPECT_EQ(*call("get_onboarding_completed"), true);
  state_->auth->set_current_user(auth::UserInfo{"user-b", "b@x", {}, {}, "registered"});
  EXPECT_EQ(*call("get_onboarding_completed"), false);
  // Switching to user-b hides user-a's flag but does not remove it from the file.
  EXPECT_NE(testing::read_file(dirs_.app_config() / "settings.json").find("\"user-a\": true"), std::string::npos);

  testing::LogCapture logs;
  // Sets up the leftovers of an interrupted command dictation, so that each reset below has
  // something to clear.
  state_->is_command_mode = true;
  state_->target_text.set("sel");
  state_->target_source.set("selected_text");
  state_->hotkey_suppressed = true;
  ASSERT_TRUE(call("set_onboarding_command_instruction", {{"instruction", " 翻译 "}}).has_value());
  // The instruction is stored with its surrounding blanks; nothing is trimmed.
  EXPECT_EQ(state_->onboarding_command_instruction.get(), " 翻译 ");
  // Turning onboarding off is what triggers the cleanup of all the fields set above.
  ASSERT_TRUE(call("set_onboarding_active", {{"active", false}}).has_value());
  EXPECT_FALSE(state_->is_command_mode);
  EXPECT_FALSE(state_->target_text.get().has_value());
  EXPECT_EQ(state_->target_source.get(), "");
  EXPECT_EQ(state_->onboarding_command_instruction.get(), "");
  EXPECT_FALSE(state_->hotkey_suppressed);
  // The line gives the old value of is_command_mode, so it has to be read before it is cleared.
  EXPECT_TRUE(logs.contains("[onboarding] cleanup done: is_command_mode true -> false, hotkey_suppressed -> false"));
}

TEST_F(CoreCommands, AsyncBodiesRunOffTheCallingThread) {
  std::thread::id seen;
  // A table with a single entry replaces the real one, so the body can record the thread it runs
  // on.
  std::vector<CommandSpec> table = {{"where", CommandMode::Async, [&](const CommandContext&, const CommandArgs&) -> CommandResult {
                                       seen = std::this_thread::get_id();
                                       return nlohmann::ordered_json(1);
                                     }}};
  CommandDispatcher d(CommandContext{state_, shell_}, table);
  std::promise<shell::CommandReply> p;
  d.invoke("island", "where", {}, [&](shell::CommandReply r) { p.set_value(std::move(r)); });
  // The future may be taken after invoke, since the promise keeps a reply that has already
  // arrived.
  auto f = p.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(*f.get(), 1);
  // seen is written on another thread and read here without a lock; that works because the reply,
  // passed on through the promise, comes after the write.
  EXPECT_NE(seen, std::this_thread::get_id());
}

}  // namespace
}  // namespace marlune
