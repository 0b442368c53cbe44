// The program started as a process under a private X server, with a fresh home and a fake
// analytics service.

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "fakes/fake_batch_server.h"
#include "settings/settings.h"
#include "support/process.h"
#include "support/temp_dirs.h"
#include "support/webdriver.h"
#include "support/x_window_shot.h"
#include "support/xvfb.h"

namespace marlune {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::eventually;
using testing::read_file;
using testing::write_file;

// A fixture for tests that run the real program as a child process and judge it from outside: by
// its log, its console output, its settings file, its exit status and the batches the fake service
// receives. The environment carries the setup, so a variable must be set before start() to reach
// the program. Tests usually call start(), poll setup_done(), check what was left behind and then
// terminate the program, expecting status 0. A second start within one test needs the old log
// removed first, or setup_done() would match the earlier run's line.
class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no program is started without a
    // display. TearDown still runs.
    ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb did not start";
    setenv("MARLUNE_ANALYTICS_HOST", analytics_.host().c_str(), 1);
    setenv("MARLUNE_ANALYTICS_KEY", "phc_test_key", 1);
    // The periodic send, every half second instead of every 30 s.
    setenv("MARLUNE_TEST_ANALYTICS_FLUSH_MS", "500", 1);
    // A PulseAudio address inherited from the caller would otherwise be passed on to the program.
    unsetenv("PULSE_SERVER");
  }
  void TearDown() override {
    unsetenv("MARLUNE_ANALYTICS_HOST");
    unsetenv("MARLUNE_ANALYTICS_KEY");
    unsetenv("MARLUNE_TEST_ANALYTICS_FLUSH_MS");
  }

  // The check is an EXPECT because an ASSERT can't be used in a function that returns a value. The
  // pointer is therefore set even when the start failed, and the test goes on to its own first
  // wait.
  std::unique_ptr<BackgroundProcess> start() {
    auto p = std::make_unique<BackgroundProcess>(std::vector<std::string>{MARLUNE_BINARY},
                                                 (dirs_.root() / "output.txt").string());
    EXPECT_TRUE(p->started());
    return p;
  }
  // Read afresh on each call, so a polling condition sees lines as the program adds them.
  std::string log() const { return read_file(dirs_.data() / "marlune" / "logs" / "marlune.log"); }
  // The program's console output. Tests print it when setup isn't reached, since the log file may
  // not exist by then.
  std::string output() const { return read_file(dirs_.root() / "output.txt"); }
  bool setup_done() const { return log().find("Session active, no setup needed") != std::string::npos; }
  std::filesystem::path settings_file() const { return dirs_.app_config() / "settings.json"; }
  // The first "app_opened" event the service received (it arrives with the periodic send).
  nlohmann::json app_opened() {
    // Stays null when no such event arrives within 45 s, so callers check is_null() before reading
    // fields.
    nlohmann::json found;
    (void)eventually(
        [&] {
          // Each poll goes through all the bodies again from the start, so an event that shares a
          // batch with others, or comes in a later one, is still found.
          for (const auto& body : analytics_.bodies()) {
            const auto batch = nlohmann::json::parse(body);
            for (const auto& e : batch["batch"]) {
              // The comma expression copies the event out and then returns true, which ends the
              // polling.
              if (e["event"] == "app_opened") return found = e, true;
            }
          }
          return false;
        },
        45s);
    return found;
  }

  testing::TempDirs dirs_;
  // The island test depends on this screen width for the x position it expects.
  testing::Xvfb xvfb_{"1440x900x24"};
  testing::FakeBatchServer analytics_;
};

// Text that doesn't parse, a tree that isn't valid settings and settings without an id all give
// nullopt, so a failed check doesn't tell which it was.
std::optional<std::string> device_id_in(const std::string& text) {
  auto tree = json::parse(text);
  if (!tree) return std::nullopt;
  auto s = settings::read_settings(*tree);
  if (!s) return std::nullopt;
  return s->device_id;
}

TEST_F(Startup, FirstLaunchMakesTheDeviceIdAndReportsIt) {
  auto p = start();
  ASSERT_TRUE(eventually([&] { return setup_done(); })) << output();
  auto text = read_file(settings_file());
  auto id = device_id_in(text);
  ASSERT_TRUE(id.has_value());
  // The length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(id->size(), 36u);
  settings::Settings expected;
  expected.device_id = id;
  // Compares the whole text: default settings plus the id, so an extra, missing or changed field
  // fails here too.
  EXPECT_EQ(text, settings::to_file_text(expected));
  EXPECT_TRUE(std::filesystem::is_regular_file(dirs_.app_config() / "history.db"));
  const auto l = log();
  // The position is that of the first match, so only a 24-character prefix stands before it: the
  // start message opens the log.
  EXPECT_EQ(l.find(" INFO marlune_lib] ─── MarLune started ───\n"), 24u) << l.substr(0, 200);
  // The line break right after the first 8 characters shows that this line doesn't carry the whole
  // id.
  EXPECT_NE(l.find("[Analytics] Generated new device_id: " + id->substr(0, 8) + "\n"), std::string::npos);
  EXPECT_NE(l.find("Accessibility permission: granted"), std::string::npos);

  auto event = app_opened();
  ASSERT_FALSE(event.is_null()) << (analytics_.bodies().empty() ? "" : analytics_.bodies().front());
  EXPECT_EQ(event["properties"]["is_first_launch"], true);
  // The reported id must be the one in the file, not merely a well-formed one.
  EXPECT_EQ(event["distinct_id"], *id);
  EXPECT_EQ(event["properties"]["platform"], "linux");
  EXPECT_EQ(p->terminate(), 0);
}

TEST_F(Startup, LaterLaunchKeepsTheFileAndIsNotAFirstLaunch) {
  settings::Settings s;
  s.device_id = "11111111-2222-4333-8444-555555555555";
  std::filesystem::create_directories(dirs_.app_config());
  write_file(settings_file(), settings::to_file_text(s));
  // Taken before the start and compared only after the event has arrived, so a rewrite during
  // startup shows up even if the content were the same.
  const auto before = std::filesystem::last_write_time(settings_file());
  auto p = start();
  ASSERT_TRUE(eventually([&] { return setup_done(); })) << output();
  auto event = app_opened();
  ASSERT_FALSE(event.is_null());
  EXPECT_EQ(event["properties"]["is_first_launch"], false);
  EXPECT_EQ(std::filesystem::last_write_time(settings_file()), before);
  EXPECT_EQ(p->terminate(), 0);
}

TEST_F(Startup, UnreadableSettingsAreKeptAsBadAndReplaced) {
  struct Case {
    std::string_view name;
    std::function<void(const std::filesystem::path& settings)> make;
    std::string_view error;
    // The type expected at settings.json.bad: the unreadable thing itself is kept, not a copy of
    // its content.
    std::filesystem::file_type kept;
  };
  // Lies outside the config folder, so clearing that folder removes only the link. The loop
  // removes the FIFO by itself, as mkfifo fails on an existing path.
  const auto fifo = dirs_.root() / "fifo";
  const Case cases[] = {
      {"corrupt text", [](const auto& p) { write_file(p, "{\"silence_threshold_ms\": oops"); }, "JSON error: ",
       std::filesystem::file_type::regular},
      // Opening a FIFO for reading would wait for a writer for ever.
      {"link to a FIFO",
       [&](const auto& p) {
         ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
         std::filesystem::create_symlink(fifo, p);
       },
       "IO error: not a regular file", std::filesystem::file_type::symlink},
      // Nothing could be saved over it, so every launch was a first launch.
      {"directory", [](const auto& p) { std::filesystem::create_directories(p / "inside"); },
       "IO error: Is a directory", std::filesystem::file_type::directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dirs_.app_config());
    // The log goes too, or setup_done() would be true at once from the round before.
    std::filesystem::remove_all(dirs_.data() / "marlune");
    std::filesystem::remove(fifo);
    std::filesystem::create_directories(dirs_.app_config());
    c.make(settings_file());
    auto p = start();
    ASSERT_TRUE(eventually([&] { return setup_done(); })) << output();
    const auto bad = dirs_.app_config() / "settings.json.bad";
    // symlink_status doesn't follow links, so the second case reports the link and not the FIFO
    // behind it.
    EXPECT_EQ(std::filesystem::symlink_status(bad).type(), c.kept);
    // Only the regular file has text to compare. Reading through the link would block on the FIFO.
    if (c.kept == std::filesystem::file_type::regular) {
      EXPECT_EQ(read_file(bad), "{\"silence_threshold_ms\": oops");
    }
    EXPECT_TRUE(device_id_in(read_file(settings_file())).has_value());
    EXPECT_NE(log().find("WARN marlune_lib] Settings file could not be read (" + std::string(c.error)), std::string::npos)
        << log();
    EXPECT_NE(log().find("[Analytics] Generated new device_id: "), std::string::npos);
    EXPECT_EQ(p->terminate(), 0);
  }
}

// A quit while the analytics host holds a send that never gets an answer, and quits as sends
// begin: each exits at once with status 0, the send cancelled and no thread left running.
TEST_F(Startup, QuitWhileAnAnalyticsSendIsUnderWay) {
  struct Case {
    std::string_view name;
    std::string_view flush_ms;
    bool held;  // the quit comes once the host holds the send
  };
  // The first send comes one period after start; the longer periods end near the quit.
  const Case cases[] = {
      {"held", "50", true},        {"held again", "50", true},   {"starting 1 s", "1000", false},
      {"starting 1.5 s", "1500", false}, {"starting 2 s", "2000", false}, {"starting 3 s", "3000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round reads its own log.
    std::filesystem::remove_all(dirs_.data() / "marlune");
    // A new server for each round, in place of the one from SetUp. It is declared before the
    // process, so it outlives it.
    testing::SilentBatchServer silent;
    setenv("MARLUNE_ANALYTICS_HOST", silent.host().c_str(), 1);
    setenv("MARLUNE_TEST_ANALYTICS_FLUSH_MS", std::string(c.flush_ms).c_str(), 1);
    auto p = start();
    ASSERT_TRUE(eventually([&] { return setup_done(); })) << output();
    if (c.held) {
      ASSERT_TRUE(silent.wait_for(1, 45s)) << output();
    }
    EXPECT_EQ(p->terminate(), 0) << output();
    const auto l = log();
    EXPECT_EQ(l.find("Threads still running at exit"), std::string::npos) << l;
    std::size_t cancelled = 0;
    // Counts the cancelled sends by searching on from one past each match.
    for (auto at = l.find("PostHog batch request error: cancelled"); at != std::string::npos;
         at = l.find("PostHog batch request error: cancelled", at + 1))
      ++cancelled;
    // Only a held round is certain to have a send in flight at the quit. In the others the quit
    // may come before or after one, so the count isn't checked.
    if (c.held) {
      EXPECT_GT(cancelled, 0u) << l;
    }
  }
}

// No display: one line that says so, status 1, and nothing written or opened before it.
TEST(StartupWithoutDisplay, SaysSoFirstAndLeavesNothingBehind) {
  // A plain TEST, because the Startup fixture would bring up a display of its own.
  struct Case {
    std::string_view name;
    std::optional<std::string> display;
    std::optional<std::string> wayland_display;
    std::string_view says;
  };
  const Case cases[] = {
      {"DISPLAY unset", std::nullopt, std::nullopt, "DISPLAY is not set"},
      {"nothing behind DISPLAY", ":999999", std::nullopt, "DISPLAY=\":999999\""},
      {"Wayland session without XWayland", std::nullopt, "wayland-0", "DISPLAY is not set"},
  };
  // The variables are changed in the test process itself, so their old values, including "not
  // set", are put back at the end. The checks in between are all EXPECTs, so a failed one can't
  // return before that.
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  auto put = [](const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New folders for each case, so the emptiness check below speaks for this run alone.
    testing::TempDirs dirs;
    put("DISPLAY", c.display);
    put("WAYLAND_DISPLAY", c.wayland_display);
    auto r = testing::run_process({MARLUNE_BINARY}, 30s);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("XWayland"), std::string::npos) << r.err;
    for (const auto& d : {dirs.home(), dirs.config(), dirs.data(), dirs.runtime()}) {
      EXPECT_TRUE(std::filesystem::is_empty(d)) << d << " was written";
    }
  }
  for (const auto& [name, value] : saved) put(name.c_str(), value);
}

TEST_F(Startup, UnopenableHistoryStopsWithStatus101) {
  // A directory where the database file belongs makes the open fail.
  std::filesystem::create_directories(dirs_.app_config() / "history.db");
  auto p = start();
  // Waits without sending a signal: the program has to end by itself.
  EXPECT_EQ(p->wait(20s), 101);
  EXPECT_NE(output().find("Failed to open history database: Failed to open history db: "), std::string::npos)
      << output();
}

TEST_F(Startup, UnwritableLogFolderStillStarts) {
  // With a plain file at this path the log folder can't be created, so the test watches the
  // console output instead of setup_done().
  write_file(dirs_.data() / "marlune", "a file where the folder should be");
  auto p = start();
  ASSERT_TRUE(eventually([&] { return output().find("Session active, no setup needed") != std::string::npos; }))
      << output();
  EXPECT_EQ(p->terminate(), 0);
}

TEST_F(Startup, SecondLaunchHandsOverAndExits) {
  auto p = start();
  ASSERT_TRUE(eventually([&] { return setup_done(); })) << output();
  auto second = testing::run_process({MARLUNE_BINARY, "marlune://open?token=secret"}, 30s);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  // The first program may log the hand-over after the second has exited, so this polls.
  ASSERT_TRUE(eventually([&] { return log().find("[auth-deeplink] single-instance callback") != std::string::npos; }));
  EXPECT_NE(log().find("args count=2, args=[\"" MARLUNE_BINARY "\", \"marlune://open\"]"), std::string::npos) << log();
  EXPECT_EQ(log().find("secret"), std::string::npos);
  EXPECT_EQ(p->terminate(), 0);
}

TEST_F(Startup, TheDashboardPageReadsAndSavesSettings) {
  // The driver launches the program itself, so start() isn't used here.
  testing::WebDriverSession driver(MARLUNE_BINARY, {"--automation"});
  ASSERT_TRUE(driver.ok()) << driver.created().dump();
  auto got = driver.call("get_settings", nlohmann::json::object());
  ASSERT_TRUE(got.contains("ok")) << got.dump();
  EXPECT_EQ(got["ok"]["hotkey_trigger"], "AltRight");
  // The whole settings object goes back with two fields changed, as the command takes complete
  // settings under "newSettings".
  auto changed = got["ok"];
  changed["hotkey_trigger"] = "F8";
  changed["island_layout"]["mode"] = "docked";
  EXPECT_EQ(driver.call("save_settings", {{"newSettings", changed}}), (nlohmann::json{{"ok", nullptr}}));
  EXPECT_EQ(driver.call("get_settings", nlohmann::json::object())["ok"]["hotkey_trigger"], "F8");
  // Loads the file in the test process, so the change is proved on disk and not only in the
  // program's answer.
  auto file = settings::Settings::load();
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->hotkey_trigger, settings::TriggerKey::F8);
  EXPECT_EQ(driver.call("save_settings", nlohmann::json::object())["error"],
            "invalid args `newSettings` for command `save_settings`: command save_settings missing required key "
            "newSettings");
  EXPECT_EQ(driver.call("no_such_command", nlohmann::json::object())["error"], "Command no_such_command not found");
  EXPECT_NE(log().find("Trigger key updated to: F8"), std::string::npos);
}

TEST_F(Startup, TheTriggerKeyShowsTheIslandAtTheTopCentre) {
  auto p = start();
  ASSERT_TRUE(eventually([&] { return log().find("Hotkey thread") != std::string::npos || setup_done(); }));
  ASSERT_TRUE(eventually([&] { return setup_done(); })) << output();
  std::optional<testing::MappedWindow> island;
  // The listener starts once the permission check passes; press until the island answers.
  ASSERT_TRUE(eventually(
      [&] {
        testing::run_process({"xdotool", "keydown", "108"}, 5s);
        std::this_thread::sleep_for(300ms);
        testing::run_process({"xdotool", "keyup", "108"}, 5s);
        // The page fits the window's height to what it shows.
        island = testing::find_mapped_window(xvfb_.display(), 428);
        return island.has_value();
      },
      30s))
      << log();
  // Centred on the 1440-pixel screen: (1440 - 428) / 2 = 506.
  EXPECT_EQ(island->x, 506);
  EXPECT_EQ(island->y, 6);
  EXPECT_NE(log().find("Hotkey: StartRecording"), std::string::npos);
  EXPECT_EQ(p->terminate(), 0);
}

}  // namespace
}  // namespace marlune
