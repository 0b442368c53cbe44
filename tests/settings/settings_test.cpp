/*
 * Checks that the settings survive the way to disk and back, and that a bad file or path leads to
 * a reported error instead of a hang or lost data. The SettingsFile tests work on real files in
 * temporary folders, where load, save and the step that moves an unreadable file aside act on the
 * same path. The SettingsReading tests skip the disk and pass JSON text straight to the reader, to
 * pin accepted forms and exact error texts. The last test covers the names and listener keys of
 * trigger keys.
 */
#include "settings/settings.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dirs.h"

namespace marlune::settings {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDirs;
using testing::write_file;

std::string golden_default() {
  std::string text = read_file(std::filesystem::path(GOLDEN_DIR) / "default_settings.json");
  auto at = text.find("@SERVER_URL@");
  // 12 is the length of the placeholder "@SERVER_URL@"; the golden file cannot hold the address
  // itself, because that depends on the build or the environment.
  text.replace(at, 12, builtin_server_url());
  return text;
}

// Reads `body` as a settings file would be read; returns the error text or "".
std::string read_error(std::string_view body) {
  auto tree = json::parse(body);
  if (!tree) return tree.error().text();
  auto s = read_settings(*tree);
  return s ? std::string() : s.error().text();
}

// After a failed read the failure is recorded and default settings are returned, so the caller's
// own checks still have a value to work on.
Settings read_ok(std::string_view body) {
  auto tree = json::parse(body);
  EXPECT_TRUE(tree.has_value());
  auto s = read_settings(*tree);
  EXPECT_TRUE(s.has_value()) << s.error().text();
  return s ? *s : Settings{};
}

// Comparing whole files also pins key order, indentation and number format, which a comparison of
// parsed values would miss.
TEST(SettingsFile, FirstLoadWritesTheDefaultsByteForByte) {
  TempDirs dirs;
  testing::LogCapture logs;
  auto s = Settings::load();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, Settings{});
  EXPECT_EQ(read_file(dirs.app_config() / "settings.json"), golden_default());
  EXPECT_TRUE(logs.contains("INFO marlune_lib::settings] Settings saved to \"" +
                            (dirs.app_config() / "settings.json").string() + "\""));
}

TEST(SettingsFile, LoadSaveLoadKeepsEveryField) {
  TempDirs dirs;
  Settings s;
  s.marlune_server_url = "https://example.test/api";
  // The largest 32-bit value, and below it the largest 64-bit one. The second cannot be held
  // exactly by a double, so it would come back changed if numbers passed through floating point.
  s.silence_threshold_ms = 4294967295u;
  s.api_timeout_secs = 18446744073709551615ull;
  s.hotkey_trigger = TriggerKey::F12;
  s.long_record_key = TriggerKey::Backquote;
  s.command_activation = CommandActivationMode::DedicatedKey;
  s.command_key = TriggerKey::AltAny;
  s.command_mode_enabled = false;
  // Holds a quote, a line break, a control character and non-ASCII text. The first three must be
  // escaped in the file, while the Chinese characters are expected there as plain UTF-8.
  s.selected_microphone = "USB \"Mic\"\n\x01 麦克风";
  s.device_id = "";
  s.analytics_enabled = false;
  s.activation_policy = ActivationPolicy::Strict;
  // The fractions are exact in binary, so comparing the reloaded settings with == is fair.
  s.island_layout = {IslandLayoutMode::Freeform, IslandDockEdge::Right, -12.25, IslandFreeformPosition{1.5, 2.0},
                     false};
  s.onboarding_completed_users = {{"u1", true}, {"u2", false}};
  // The same scene is given twice on purpose: whatever list create() returns must come back from
  // the file unaltered.
  s.user_hotwords = {hotword::Hotword::create("MarLune", hotword::HotwordCategory::CompanyProduct,
                                              {hotword::HotwordScene::Coding, hotword::HotwordScene::Coding})};
  ASSERT_TRUE(s.save().has_value());
  auto text = read_file(dirs.app_config() / "settings.json");
  EXPECT_NE(text.find("\"selected_microphone\": \"USB \\\"Mic\\\"\\n\\u0001 麦克风\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"dock_offset\": -12.25"), std::string::npos);
  auto back = Settings::load();
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, s);
}

TEST(SettingsFile, LoadFixesAnEmptyAddressAndDropsTheLegacyFlag) {
  TempDirs dirs;
  const auto path = dirs.app_config() / "settings.json";
  const std::string body =
      R"({"silence_threshold_ms": 700, "marlune_server_url": "", "onboarding_completed": true, "theme": "dark"})";
  // The body mixes an empty address, a legacy key and an unknown key. Loading corrects only the
  // value in memory; the file changes with the next save, which drops the legacy and the unknown
  // key.
  write_file(path, body);
  auto s = Settings::load();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->marlune_server_url, builtin_server_url());
  EXPECT_FALSE(s->onboarding_completed.has_value());
  EXPECT_EQ(read_file(path), body);  // nothing written back
  ASSERT_TRUE(s->save().has_value());
  auto saved = read_file(path);
  // The closing quote in the search text matters: without it, the key onboarding_completed_users
  // would match as well.
  EXPECT_EQ(saved.find("onboarding_completed\""), std::string::npos);
  EXPECT_EQ(saved.find("theme"), std::string::npos);
  EXPECT_NE(saved.find(builtin_server_url()), std::string::npos);
}

TEST(SettingsFile, UnreadableFilesFail) {
  struct Case {
    std::string_view name;
    std::string body;
    SettingsError::Kind kind;
  };
  // The byte 0xff cannot occur in UTF-8. Bad encoding is expected as an Io error, while an empty
  // file and a missing required key are Json errors.
  const Case cases[] = {
      {"empty", "", SettingsError::Kind::Json},
      {"invalid UTF-8", "{\"silence_threshold_ms\": 700, \"device_id\": \"\xff\"}", SettingsError::Kind::Io},
      {"missing threshold", "{}", SettingsError::Kind::Json},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDirs dirs;
    write_file(dirs.app_config() / "settings.json", c.body);
    auto s = Settings::load();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind, c.kind);
  }
  EXPECT_EQ((SettingsError{SettingsError::Kind::Io, "boom"}).message(), "IO error: boom");
  EXPECT_EQ((SettingsError{SettingsError::Kind::Json, "bad"}).message(), "JSON error: bad");
  EXPECT_EQ((SettingsError{SettingsError::Kind::ConfigDir, ""}).message(), "Failed to get config directory");
}

TEST(SettingsFile, SaveFailureIsAnIoErrorAndTouchesNothing) {
  TempDirs dirs;
  testing::LogCapture logs;
  // A directory with something in it blocks the settings path. Unlike removed write permission,
  // this makes the save fail for root too, and "keep" shows afterwards whether the directory was
  // touched.
  std::filesystem::create_directories(dirs.app_config() / "settings.json" / "keep");
  auto r = Settings{}.save();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SettingsError::Kind::Io);
  EXPECT_TRUE(logs.contains("ERROR marlune_lib::settings] Settings could not be saved to \"" +
                            (dirs.app_config() / "settings.json").string() + "\": "));
  EXPECT_TRUE(std::filesystem::is_directory(dirs.app_config() / "settings.json" / "keep"));
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dirs.app_config())) ++entries;
  EXPECT_EQ(entries, 1);  // no temporary file left behind
}

// A regression must fail the test, not eat the machine's memory: caps this process's address
// space at what it uses now plus 1 GiB while it lives.
class AddressSpaceCap {
 public:
  AddressSpaceCap() {
    getrlimit(RLIMIT_AS, &old_);
    long pages = 0;
    // The first number in statm is the total size of the process in pages, the same quantity that
    // RLIMIT_AS limits.
    std::ifstream("/proc/self/statm") >> pages;
    rlimit cap = old_;
    // With 50,000 pages of 4,096 bytes, for example, the cap is 204,800,000 + 1,073,741,824 =
    // 1,278,541,824 bytes. Only the soft limit is lowered; the hard limit stays as it was, so the
    // destructor can raise the soft one again without privileges.
    cap.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (1ULL << 30);
    setrlimit(RLIMIT_AS, &cap);
  }
  ~AddressSpaceCap() { setrlimit(RLIMIT_AS, &old_); }

 private:
  rlimit old_{};
};

// Each case puts something other than a regular file at the settings path and follows the recovery
// through: loading fails promptly, the object is moved to the ".bad" name as it is, and a new save
// succeeds at the freed path.
TEST(SettingsFile, PathsThatAreNotRegularFilesAreRefusedAndKeptAside) {
  struct Case {
    std::string_view name;
    // Gets the settings path to fill and a scratch folder for anything a link should point to.
    std::function<void(const std::filesystem::path& settings, const std::filesystem::path& scratch)> make;
    std::string_view error;
    // The type expected at the ".bad" path without following links, so a link must be kept as a
    // link and not as a copy of its target.
    std::filesystem::file_type kept;
  };
  const Case cases[] = {
      {"link to a FIFO",
       [](const auto& settings, const auto& scratch) {
         ASSERT_EQ(mkfifo((scratch / "fifo").c_str(), 0600), 0);
         std::filesystem::create_symlink(scratch / "fifo", settings);
       },
       "IO error: not a regular file", std::filesystem::file_type::symlink},
      {"link to /dev/zero",
       [](const auto& settings, const auto&) { std::filesystem::create_symlink("/dev/zero", settings); },
       "IO error: not a regular file", std::filesystem::file_type::symlink},
      {"directory",
       [](const auto& settings, const auto&) { std::filesystem::create_directories(settings / "inside"); },
       "IO error: Is a directory", std::filesystem::file_type::directory},
      {"directory over an older kept file",
       [](const auto& settings, const auto&) {
         // The ".bad" name is already taken by a regular file here. A plain rename cannot put a
         // directory over a file, so the older one has to be cleared away first.
         write_file(settings.string() + ".bad", "older");
         std::filesystem::create_directories(settings / "inside");
       },
       "IO error: Is a directory", std::filesystem::file_type::directory},
  };
  // Set once for all cases, though /dev/zero is the one that needs it: that file has no end, and
  // reading it whole would go on until memory runs out.
  AddressSpaceCap cap;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDirs dirs;
    testing::LogCapture logs;
    const auto path = dirs.app_config() / "settings.json";
    std::filesystem::create_directories(dirs.app_config());
    c.make(path, dirs.root());
    // Loading runs on a thread of its own, so a read that blocks shows up as a timeout here
    // instead of stopping the whole test run.
    auto loading = std::async(std::launch::async, [] { return Settings::load(); });
    // A stuck reader must be released before get() below, which waits without a limit.
    if (loading.wait_for(10s) != std::future_status::ready) {
      // A reader stuck opening the FIFO is let go by a writer that leaves at once.
      close(open((dirs.root() / "fifo").c_str(), O_WRONLY | O_NONBLOCK));
      ADD_FAILURE() << "loading did not return";
    }
    auto loaded = loading.get();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message(), c.error);

    keep_unreadable_aside(loaded.error());
    const auto bad = path.string() + ".bad";
    // symlink_status looks at the object itself. status would follow the link and report a FIFO or
    // a device instead.
    EXPECT_EQ(std::filesystem::symlink_status(bad).type(), c.kept);
    EXPECT_TRUE(logs.contains("WARN marlune_lib] Settings file could not be read (" + std::string(c.error) +
                              "); kept as " + bad))
        << (logs.lines().empty() ? "" : logs.lines().back());
    ASSERT_TRUE(Settings{}.save().has_value());
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
  }
}

TEST(SettingsFile, TheBuiltInAddressCanComeFromTheEnvironment) {
  TempDirs dirs;
  setenv("MARLUNE_SERVER_URL", "https://speech.example.test/api", 1);
  // The file names no address, so load() has to fill in the built-in one while the variable is
  // set.
  write_file(dirs.app_config() / "settings.json", R"({"silence_threshold_ms": 700})");
  auto s = Settings::load();
  unsetenv("MARLUNE_SERVER_URL");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->marlune_server_url, "https://speech.example.test/api");
  // Asked again after unsetenv, the address must differ, so an override seen by an earlier load
  // does not stick.
  EXPECT_NE(builtin_server_url(), "https://speech.example.test/api");
}

TEST(SettingsReading, ErrorTexts) {
  struct Case {
    std::string_view name;
    std::string_view body;
    std::string_view error;
  };
  // The position names the last character read when the error was found. In the duplicate key case
  // the first pair with its comma ends at column 27, and the second key spans columns 29 to 50, so
  // column 50 is its closing quote. A missing field is noticed only at the closing brace of its
  // own object, as with "y" at column 75.
  const Case cases[] = {
      {"missing required key", "{\n  \"api_mode\": \"marlune\"\n}", "missing field `silence_threshold_ms` at line 3 column 1"},
      {"duplicate key", R"({"silence_threshold_ms": 1, "silence_threshold_ms": 2})",
       "duplicate field `silence_threshold_ms` at line 1 column 50"},
      {"trailing characters", R"({"silence_threshold_ms": 1}x)", "trailing characters at line 1 column 28"},
      {"negative", R"({"silence_threshold_ms": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 27"},
      {"fraction", R"({"silence_threshold_ms": 1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 28"},
      {"quoted", R"({"silence_threshold_ms": "700"})", "invalid type: string, expected u32 at line 1 column 30"},
      {"unknown api mode", R"({"silence_threshold_ms": 1, "api_mode": "other"})",
       "unknown variant `other`, expected `marlune` at line 1 column 47"},
      {"lower-case trigger", R"({"silence_threshold_ms": 1, "hotkey_trigger": "altright"})",
       "unknown variant `altright`, expected one of `AltLeft`, `AltRight`, `ControlLeft`, `ControlRight`, "
       "`ShiftLeft`, `ShiftRight`, `CapsLock`, `Space`, `Backquote`, `F1`, `F2`, `F3`, `F4`, `F5`, `F6`, `F7`, "
       "`F8`, `F9`, `F10`, `F11`, `F12`, `Alt`, `AltAny`, `MetaLeft` at line 1 column 56"},
      {"null trigger", R"({"silence_threshold_ms": 1, "hotkey_trigger": null})",
       "invalid type: null, expected value of enum TriggerKey at line 1 column 50"},
      {"legacy flag as text", R"({"silence_threshold_ms": 1, "onboarding_completed": "yes"})",
       "invalid type: string, expected a boolean at line 1 column 57"},
      {"null boolean", R"({"silence_threshold_ms": 1, "analytics_enabled": null})",
       "invalid type: null, expected a boolean at line 1 column 53"},
      {"position without y", R"({"silence_threshold_ms": 1, "island_layout": {"freeform_position": {"x": 1}}})",
       "missing field `y` at line 1 column 75"},
      {"short array", "[\"marlune\", \"\"]", "invalid length 2, expected struct Settings with 17 elements at line 1 column 15"},
      {"bad hotword", R"({"silence_threshold_ms": 1, "user_hotwords": [{"id": "a", "term": "t", "updated_at": ""}]})",
       "missing field `created_at` at line 1 column 88"},
      {"users map", R"({"silence_threshold_ms": 1, "onboarding_completed_users": {"u": 1}})",
       "invalid type: integer `1`, expected a boolean at line 1 column 65"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_error(c.body), c.error);
  }
}

TEST(SettingsReading, AcceptedForms) {
  // Three lenient forms at once: the older name "Alt" stands for AltAny, a key may be written as
  // an object with a null value, and a whole number is accepted for a fractional field. Writing
  // normalises them, so the file then says "AltAny" and 12.0.
  auto s = read_ok(R"({"silence_threshold_ms": 5, "hotkey_trigger": "Alt", "long_record_key": {"AltRight": null},
                      "island_layout": {"dock_offset": 12}, "selected_microphone": null})");
  EXPECT_EQ(s.hotkey_trigger, TriggerKey::AltAny);
  EXPECT_EQ(s.long_record_key, TriggerKey::AltRight);
  EXPECT_EQ(s.island_layout.dock_offset, 12.0);
  EXPECT_NE(to_file_text(s).find("\"hotkey_trigger\": \"AltAny\""), std::string::npos);
  EXPECT_NE(to_file_text(s).find("\"dock_offset\": 12.0"), std::string::npos);
  EXPECT_TRUE(s.marlune_server_url.empty());  // load() fills it in

  EXPECT_EQ(read_ok(R"({"silence_threshold_ms": 5, "island_layout": {}})").island_layout, IslandLayout{});
  // In the array form the required threshold is the third element. Five elements are therefore
  // enough and the remaining fields take their defaults, whereas the two-element array in the
  // error cases is refused.
  auto arr = read_ok(R"(["marlune", "https://x/api", 9, 4, "F1"])");
  EXPECT_EQ(arr.silence_threshold_ms, 9u);
  EXPECT_EQ(arr.hotkey_trigger, TriggerKey::F1);
  EXPECT_EQ(arr.long_record_key, TriggerKey::Space);
  auto pos = read_ok(R"({"silence_threshold_ms": 5, "island_layout": {"mode": "freeform", "freeform_position": [3, 4]}})");
  EXPECT_EQ(pos.island_layout.freeform_position, (IslandFreeformPosition{3.0, 4.0}));
}

TEST(TriggerKeys, NamesAndListenerKeys) {
  // The shown name and the stored name are separate things: AltRight is shown as "Right Option
  // (⌥)", yet settings files spell it "AltRight". A label can be reworded without making saved
  // files unreadable.
  EXPECT_EQ(display_name(TriggerKey::MetaLeft), "Win");
  EXPECT_EQ(display_name(TriggerKey::Backquote), "`");
  EXPECT_EQ(display_name(TriggerKey::AltRight), "Right Option (⌥)");
  EXPECT_EQ(stored_name(TriggerKey::F10), "F10");
  EXPECT_EQ(listener_keys(TriggerKey::AltAny).size(), 3u);   // both Alts and AltGr
  EXPECT_EQ(listener_keys(TriggerKey::F12), std::vector<std::uint32_t>{0xffc9});
  EXPECT_EQ(listener_keys(TriggerKey::ControlRight), std::vector<std::uint32_t>{0xffe4});
}

}  // namespace
}  // namespace marlune::settings
