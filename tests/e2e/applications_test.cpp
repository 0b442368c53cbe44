// Dictation and command mode into the applications Debian users have, each started fresh with
// its text area focused and its default settings: the polished text arrives once, the clipboard
// comes back, the category sent is the one a user expects, a command round puts its result in
// place of the selection, and afterwards the next key a user types still lands in the text (a
// menu bar armed by a lone Alt would take it).

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/e2e_desktop.h"
#include "support/process.h"
#include "support/temp_dirs.h"

namespace marlune {
namespace {

using namespace std::chrono_literals;
using testing::E2eDesktop;
using Application = E2eDesktop::Options::Application;

const std::string kSpoken = "hello world this is a test";
const std::string kPolished = "Hello world, this is a test.";
const std::string kInstruction = "make it shorter";
const std::string kSample = "The quick brown fox jumps.";
const std::string kResult = "A fast fox.";
const std::string kEarlierClip = "earlier clipboard text";

// Records every byte the terminal hands it to the file named first, and each interrupt beside
// it: a terminal that gets Ctrl+C interrupts the program running in it.
constexpr std::string_view kRecorder = R"(trap 'echo interrupted >> "$1.interrupts"' INT
stty -icanon
echo 'The quick brown fox jumps.'
: > "$1"
while :; do cat >> "$1"; done
)";

// A fresh profile with nothing that goes on the network or asks anything at the first start.
constexpr std::string_view kFirefoxPrefs = R"(user_pref("app.update.auto", false);
user_pref("app.update.enabled", false);
user_pref("app.normandy.enabled", false);
user_pref("browser.aboutwelcome.enabled", false);
user_pref("browser.newtabpage.enabled", false);
user_pref("browser.region.network.url", "");
user_pref("browser.safebrowsing.downloads.enabled", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("browser.safebrowsing.provider.google4.updateURL", "");
user_pref("browser.search.update", false);
user_pref("browser.sessionstore.resume_from_crash", false);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("datareporting.healthreport.uploadEnabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("extensions.getAddons.cache.enabled", false);
user_pref("extensions.update.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("network.dns.disablePrefetch", true);
user_pref("network.prefetch-next", false);
user_pref("services.settings.server", "http://127.0.0.1:9/");
user_pref("toolkit.telemetry.enabled", false);
user_pref("toolkit.telemetry.unified", false);
)";

// A web-mail compose page: its title makes the browser an email application.
constexpr std::string_view kMailPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Compose - Mail</title></head>
<body><textarea id="body" rows="10" cols="60" autofocus></textarea></body></html>
)";

// A fresh LibreOffice profile: no tip of the day, no update check, no usage report.
constexpr std::string_view kLibreOfficeProfile = R"(<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="ShowTipOfTheDay" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="FirstRun" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="CollectUsageInformation" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Jobs/Jobs/org.openoffice.Office.Jobs:Job['UpdateCheck']/Arguments"><prop oor:name="AutoCheckEnabled" oor:op="fuse"><value>false</value></prop></item>
</oor:items>
)";

// GNU Emacs in its *scratch* buffer, emptied at start; the buffer goes to a file at every change
// so that the test reads it without a key. Its settings stay the defaults.
constexpr std::string_view kEmacsRecorder = R"((add-hook 'emacs-startup-hook
          (lambda () (with-current-buffer "*scratch*" (erase-buffer))))
(add-hook 'after-change-functions
          (lambda (&rest _)
            (when (equal (buffer-name) "*scratch*")
              (let ((text (buffer-string)))
                (with-temp-file "{home}/typed.txt" (insert text))))))
)";

// GVim's buffer to a file at every change and its mode to another, its defaults untouched.
constexpr std::string_view kVimRecorder = R"(autocmd TextChanged,TextChangedI * call writefile(getline(1, '$'), '{home}/typed.txt')
autocmd VimEnter,ModeChanged * call writefile([mode()], '{home}/mode.txt')
)";

// How the test reads what the application holds: select-all and copy, every byte the terminal
// handed over, or the editor's buffer as it wrote it (lines ending in a line break).
enum class Reading { Copy, RecordedFile, BufferFile };
// How a command round selects the sample sentence: typed in and selected all, the line the
// terminal printed, selected by a triple click (the terminal's selection is PRIMARY), or typed
// into an emptied Emacs buffer and marked whole (C-x h); or a round with nothing selected, where
// PRIMARY holds the program's own paste.
enum class Selecting { None, TypeAndSelectAll, TripleClickFirstLine, EmacsMarkWholeBuffer, Nothing };

struct AppCase {
  std::string name;
  Application app;
  Reading reading;
  std::string scene;
  Selecting command_round;
};

void PrintTo(const AppCase& c, std::ostream* os) { *os << c.name; }

// Keycodes of the server's keymap that only these tests press.
constexpr unsigned kKeyG = 42;
constexpr unsigned kKeyH = 43;
constexpr unsigned kKeyI = 31;
constexpr unsigned kKeyX = 53;
constexpr unsigned kBackSpace = 22;

Application terminal(std::vector<std::string> argv, std::string wm_class) {
  for (auto a : {"sh", "{home}/record.sh", "{home}/typed.txt"}) argv.emplace_back(a);
  return {argv, std::move(wm_class), "", {}, {{"record.sh", std::string(kRecorder)}}};
}

std::vector<AppCase> cases() {
  return {
      {"xterm", terminal({"xterm", "-e"}, "XTerm"), Reading::RecordedFile, "code", Selecting::TripleClickFirstLine},
      {"xfce4_terminal", terminal({"xfce4-terminal", "--disable-server", "-x"}, "Xfce4-terminal"),
       Reading::RecordedFile, "code", Selecting::None},
      // Not in the terminal table: known by its desktop entry's TerminalEmulator. Its default font
      // would need xfonts-base. Its triple click selects a word now and then.
      {"zutty", terminal({"zutty", "-font", "DejaVuSansMono", "-e"}, "Zutty"), Reading::RecordedFile, "code",
       Selecting::Nothing},
      {"mousepad_zh",
       {{"mousepad"}, "Mousepad", "", {"LANG=zh_CN.UTF-8", "LANGUAGE=zh_CN", "LC_ALL=zh_CN.UTF-8"}, {}},
       Reading::Copy, "general", Selecting::TypeAndSelectAll},
      {"featherpad", {{"featherpad"}, "FeatherPad", "", {}, {}}, Reading::Copy, "general",
       Selecting::TypeAndSelectAll},
      {"firefox_mail",
       {{"firefox-esr", "--no-remote", "--profile", "{home}/firefox", "file://{home}/mail.html"},
        "firefox-esr",
        "Compose - Mail",
        {"MOZ_CRASHREPORTER_DISABLE=1"},
        {{"firefox/user.js", std::string(kFirefoxPrefs)}, {"mail.html", std::string(kMailPage)}}},
       Reading::Copy, "email", Selecting::TypeAndSelectAll},
      {"libreoffice_writer",
       {{"libreoffice", "--writer", "--norestore", "--nologo", "-env:UserInstallation=file://{home}/libreoffice"},
        "libreoffice-writer",
        "",
        {},
        {{"libreoffice/user/registrymodifications.xcu", std::string(kLibreOfficeProfile)}}},
       Reading::Copy, "document", Selecting::None},
      {"emacs",
       {{"emacs", "--no-splash", "-l", "{home}/record.el"},
        "Emacs",
        "",
        {"HOME={home}"},
        {{"record.el", std::string(kEmacsRecorder)}}},
       Reading::BufferFile, "code", Selecting::EmacsMarkWholeBuffer},
  };
}

// Office suites end a copied paragraph with a line break.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  while (!s.empty() && (s.front() == '\n' || s.front() == ' ')) s.erase(0, 1);
  return s;
}

std::optional<nlohmann::json> last_body(const testing::FakeSpeechServer& service, std::string_view target) {
  std::optional<nlohmann::json> out;
  for (const auto& r : service.requests())
    if (r.target == target) out = nlohmann::json::parse(r.body, nullptr, false);
  return out;
}

class ApplicationTest : public ::testing::Test {
 protected:
  // What the application holds now.
  std::optional<std::string> held() {
    if (reading_ == Reading::Copy) {
      auto text = d->copied_text(20s);
      return text ? std::optional(trimmed(*text)) : std::nullopt;
    }
    // Less the test's own Escape presses (that wait for the program's listener to hear the test's
    // keys): any other control byte (a mask key's ESC NUL, a Ctrl+V) stays and shows.
    auto text = testing::read_file(std::filesystem::path(d->home()) / "typed.txt");
    if (reading_ == Reading::BufferFile) return trimmed(text);
    for (int n = 0; n < test_escapes_; ++n)
      if (auto at = text.find('\x1b'); at != std::string::npos) text.erase(at, 1);
    return text;
  }
  // Waits until the application holds `text`; the last text seen otherwise. A key still queued
  // in the application is handled at its next event: one comes now and then.
  std::string wait_held(const std::string& text) {
    std::string last;
    auto next_wake = std::chrono::steady_clock::now() + 250ms;
    testing::eventually(
        [&] {
          last = held().value_or("(nothing copied)");
          if (last == text) return true;
          if (std::chrono::steady_clock::now() >= next_wake) {
            d->wake_application();
            next_wake += 250ms;
          }
          return false;
        },
        20s);
    return last;
  }
  std::string pasted_or_failed() {
    if (!d->wait_recordings_ended(60s)) return "still recording";
    const bool failed = d->wait_log("injection failed", 1, 0ms) || d->wait_log("inject failed", 1, 0ms);
    if (failed) return "injection failed";
    return d->wait_log("Text injected successfully", injected_ + 1, 10s) ? "pasted" : "no paste";
  }

  // One dictation of `speech`, pasted or not.
  std::string dictate(const std::vector<std::int16_t>& speech) {
    if (!d->press_trigger()) return "no recording: " + d->log();
    d->play(speech);
    d->play_silence(300ms);
    d->release_trigger();
    auto outcome = pasted_or_failed();
    if (outcome == "pasted") ++injected_;
    return outcome;
  }

  std::unique_ptr<E2eDesktop> d;
  std::size_t injected_ = 0;
  Reading reading_ = Reading::Copy;
  int test_escapes_ = 0;
};

class Applications : public ApplicationTest, public ::testing::WithParamInterface<AppCase> {};

TEST_P(Applications, DictationAndCommandRoundLandOnceInTheApplication) {
  const auto& c = GetParam();
  reading_ = c.reading;
  std::string error;
  const auto speech = testing::speak(kSpoken, error);
  ASSERT_FALSE(speech.empty()) << error;
  const auto instruction = testing::speak(kInstruction, error);
  ASSERT_FALSE(instruction.empty()) << error;
  E2eDesktop::Options options;
  options.application = c.app;
  d = E2eDesktop::start({MARLUNE_BINARY, PASTE_TARGET}, options, error);
  ASSERT_TRUE(d) << error;
  if (c.reading != Reading::Copy) {
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(d->home() + "/typed.txt"); }, 30s))
        << "the recorder never ran in " << c.name;
  }
  d->service().on_ws(testing::FakeSpeechServer::answering(kSpoken));
  d->service().on_rewrite_events({"data: {\"type\":\"delta\",\"text\":\"Hello world, \"}\n",
                                  "data: {\"type\":\"delta\",\"text\":\"this is a test.\"}\n",
                                  "data: {\"type\":\"done\"}\n"});
  ASSERT_TRUE(d->ask_target("own " + kEarlierClip, "owned"));

  ASSERT_TRUE(d->press_trigger()) << d->log();
  d->play(speech);
  d->play_silence(300ms);
  d->release_trigger();
  ASSERT_EQ(pasted_or_failed(), "pasted") << d->log();
  injected_ = 1;
  EXPECT_EQ(d->ask_target("clip", "clip"), "clip " + kEarlierClip);
  const auto rewrite = last_body(d->service(), "/v1/rewrite");
  ASSERT_TRUE(rewrite && rewrite->is_object());
  EXPECT_EQ((*rewrite)["context"]["scene_hint"], c.scene) << "title: " << d->application_title();
  // A key typed next lands in the text: no menu is open or armed. A terminal may fetch the text
  // after the program's wait for it: the key waits for the text.
  EXPECT_TRUE(d->keyboard_free()) << "a menu holds the keyboard";
  if (c.reading == Reading::RecordedFile) EXPECT_EQ(wait_held(kPolished), kPolished);
  d->chord({testing::kKeyE});
  std::string expected = kPolished + "e";
  EXPECT_EQ(wait_held(expected), expected) << "the text once, then the typed letter";

  if (c.command_round == Selecting::None) return;
  // Keys right after the program's own paste chord count as its own: wait until they reach it.
  ASSERT_TRUE(d->keys_reach_program(20s, &test_escapes_));
  if (c.command_round == Selecting::TypeAndSelectAll) {
    d->chord({testing::kLeftControl, testing::kKeyA});
    ASSERT_EQ(testing::run_process({"xdotool", "type", "--delay", "20", kSample}).exit_code, 0);
    ASSERT_EQ(wait_held(kSample), kSample);
    d->chord({testing::kLeftControl, testing::kKeyA});
  } else if (c.command_round == Selecting::EmacsMarkWholeBuffer) {
    // C-g ends the key sequence that the Escape presses above began; C-x h marks the buffer, and
    // BackSpace deletes the marked region.
    d->chord({testing::kLeftControl, kKeyG});
    d->chord({testing::kLeftControl, kKeyX});
    d->chord({kKeyH});
    d->chord({kBackSpace});
    ASSERT_EQ(wait_held(""), "");
    ASSERT_EQ(testing::run_process({"xdotool", "type", "--delay", "20", kSample}).exit_code, 0);
    ASSERT_EQ(wait_held(kSample), kSample);
    d->chord({testing::kLeftControl, kKeyX});
    d->chord({kKeyH});
  } else if (c.command_round == Selecting::TripleClickFirstLine) {
    // A loaded machine can stretch the three clicks past the terminal's multi-click time (then it
    // selects a word): click again until the line is the selection, each time past that time
    // (xterm's is 250 ms), so that three clicks start afresh.
    for (int attempt = 0; attempt < 5; ++attempt) {
      d->click(12, 8, 3);
      const auto primary = d->ask_target("primary", "primary");
      if (primary && trimmed(*primary) == "primary " + kSample) break;
      std::this_thread::sleep_for(600ms);
    }
  }
  ASSERT_TRUE(d->ask_target("own " + kEarlierClip, "owned"));
  d->service().on_ws(testing::FakeSpeechServer::answering(kInstruction));
  d->service().on_rewrite_events({"data: {\"type\":\"final\",\"text\":\"Make it shorter.\"}\n"});
  d->service().on_command([](const testing::RecordedRequest&, testing::HttpReply& r) {
    r.reply(200, R"({"result":{"text":"A fast fox."},"resolved_intent":{"name":"rewrite"}})");
  });
  ASSERT_TRUE(d->double_tap_command()) << d->log();
  d->play(instruction);
  d->play_silence(300ms);
  ASSERT_TRUE(d->stop_command()) << d->log();
  ASSERT_TRUE(d->wait_log("Command stop: processed successfully", 1, 60s)) << d->log();
  const auto command = last_body(d->service(), "/v1/command");
  ASSERT_TRUE(command && command->is_object()) << d->log();
  EXPECT_EQ(trimmed((*command)["selected_text"].get<std::string>()),
            c.command_round == Selecting::Nothing ? "" : kSample);
  ASSERT_EQ(pasted_or_failed(), "pasted") << d->log();
  EXPECT_EQ(d->ask_target("clip", "clip"), "clip " + kEarlierClip);
  EXPECT_TRUE(d->keyboard_free()) << "a menu holds the keyboard";
  if (c.reading == Reading::RecordedFile) EXPECT_EQ(wait_held(expected + kResult), expected + kResult);
  d->chord({testing::kKeyE});
  // A terminal keeps what it was given; an editor's selection is replaced.
  expected = c.reading == Reading::RecordedFile ? expected + kResult + "e" : kResult + "e";
  EXPECT_EQ(wait_held(expected), expected) << d->log();
  EXPECT_FALSE(std::filesystem::exists(d->home() + "/typed.txt.interrupts")) << "the terminal got an interrupt";
}

INSTANTIATE_TEST_SUITE_P(Debian, Applications, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// GVim pastes PRIMARY with Shift+Insert in insert and in normal mode and keeps the mode; Ctrl+V
// would insert the next key literally or start a block selection. Both selections come back.
TEST_F(ApplicationTest, GvimTakesADictationInInsertAndInNormalMode) {
  reading_ = Reading::BufferFile;
  std::string error;
  const auto speech = testing::speak(kSpoken, error);
  ASSERT_FALSE(speech.empty()) << error;
  E2eDesktop::Options options;
  options.application = {
      {"gvim", "-f", "-S", "{home}/record.vim"}, "Gvim", "", {"HOME={home}"}, {{"record.vim", std::string(kVimRecorder)}}};
  d = E2eDesktop::start({MARLUNE_BINARY, PASTE_TARGET}, options, error);
  ASSERT_TRUE(d) << error;
  const auto mode_file = std::filesystem::path(d->home()) / "mode.txt";
  const auto mode = [&] { return trimmed(testing::read_file(mode_file)); };
  const auto wait_mode = [&](const std::string& wanted) {
    testing::eventually([&] { return mode() == wanted; }, 20s);
    return mode();
  };
  ASSERT_EQ(wait_mode("n"), "n") << "GVim did not start";
  d->service().on_ws(testing::FakeSpeechServer::answering(kSpoken));
  d->service().on_rewrite_events({"data: {\"type\":\"final\",\"text\":\"Hello world, this is a test.\"}\n"});
  const std::string earlier_primary = "earlier selected text";
  ASSERT_TRUE(d->ask_target("own " + kEarlierClip, "owned"));
  ASSERT_TRUE(d->ask_target("own-primary " + earlier_primary, "owned"));

  d->chord({kKeyI});
  ASSERT_EQ(wait_mode("i"), "i");
  ASSERT_EQ(dictate(speech), "pasted") << d->log();
  EXPECT_EQ(wait_held(kPolished), kPolished) << "once, at the cursor";
  EXPECT_EQ(mode(), "i");
  EXPECT_EQ(d->ask_target("clip", "clip"), "clip " + kEarlierClip);
  EXPECT_EQ(d->ask_target("primary", "primary"), "primary " + earlier_primary);

  d->chord({testing::kEscapeKey});
  ASSERT_EQ(wait_mode("n"), "n");
  ASSERT_EQ(dictate(speech), "pasted") << d->log();
  // Debian maps GVim's Shift+Insert to the middle button, which pastes where the pointer last
  // was (the top left here, where it never went), not always at the cursor: counted, not placed.
  const auto times_in = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  };
  std::string last;
  EXPECT_TRUE(testing::eventually(
      [&] {
        last = held().value_or("");
        return times_in(last, kPolished) == 2;
      },
      20s))
      << "once more: " << last;
  EXPECT_EQ(mode(), "n") << "no block selection, no other mode";
  EXPECT_EQ(d->ask_target("clip", "clip"), "clip " + kEarlierClip);
  EXPECT_EQ(d->ask_target("primary", "primary"), "primary " + earlier_primary);
}

constexpr unsigned kReturn = 36;
constexpr unsigned kKeyU = 30;

// The service's texts carry what would run a command in a shell that has no bracketed paste
// (Debian's sh): a line break at the end, a lone CR, the end of a bracketed paste, BEL. Pasted
// into xterm running sh, nothing runs until the user presses Return, and then one line runs,
// without them. PRIMARY, owned by another program meanwhile, is not sent as the selection.
TEST(ServiceText, RunsNothingInAShellWithoutBracketedPaste) {
  std::string error;
  const auto speech = testing::speak(kSpoken, error);
  ASSERT_FALSE(speech.empty()) << error;
  const auto instruction = testing::speak(kInstruction, error);
  ASSERT_FALSE(instruction.empty()) << error;
  E2eDesktop::Options options;
  options.application = Application{{"xterm", "-e", "sh"}, "XTerm", "", {}, {}};
  auto d = E2eDesktop::start({MARLUNE_BINARY, PASTE_TARGET}, options, error);
  ASSERT_TRUE(d) << error;
  const std::string ran = d->home() + "/ran.txt";
  const auto read_ran = [&] { return testing::read_file(ran); };
  const auto wait_ran = [&](const std::string& text) {
    testing::eventually([&] { return read_ran() == text; }, 20s);
    return read_ran();
  };

  d->service().on_ws(testing::FakeSpeechServer::answering(kSpoken));
  const nlohmann::json final_text = {{"type", "final"}, {"text", "echo ran >> " + ran + "\r\x1b[201~\x07 ok\n"}};
  d->service().on_rewrite_events({"data: " + final_text.dump() + "\n"});
  ASSERT_TRUE(d->press_trigger()) << d->log();
  d->play(speech);
  d->play_silence(300ms);
  d->release_trigger();
  ASSERT_TRUE(d->wait_log("Text injected successfully", 1, 60s)) << d->log();
  EXPECT_TRUE(d->wait_log("control characters or line breaks from the text to paste", 1, 0ms)) << d->log();
  d->chord({kReturn});
  // One run, of one line: a line break inside the text would have run before the Return.
  EXPECT_EQ(wait_ran("ran [201~ ok\n"), "ran [201~ ok\n");

  // The test's Escape presses go to the shell's line too; Ctrl+U clears it.
  ASSERT_TRUE(d->keys_reach_program(20s));
  d->chord({testing::kLeftControl, kKeyU});
  ASSERT_TRUE(d->ask_target("own-primary a password selected elsewhere", "owned"));
  d->service().on_ws(testing::FakeSpeechServer::answering(kInstruction));
  d->service().on_rewrite_events({"data: {\"type\":\"final\",\"text\":\"Make it shorter.\"}\n"});
  const nlohmann::json result = {{"result", {{"text", "echo cmd >> " + ran + "\r\n\x1b[31m\r\n"}}},
                                 {"resolved_intent", {{"name", "rewrite"}}}};
  d->service().on_command([body = result.dump()](const testing::RecordedRequest&, testing::HttpReply& r) {
    r.reply(200, body);
  });
  ASSERT_TRUE(d->double_tap_command()) << d->log();
  d->play(instruction);
  d->play_silence(300ms);
  ASSERT_TRUE(d->stop_command()) << d->log();
  ASSERT_TRUE(d->wait_log("Text injected successfully", 2, 60s)) << d->log();
  const auto command = last_body(d->service(), "/v1/command");
  ASSERT_TRUE(command && command->is_object()) << d->log();
  EXPECT_EQ((*command)["selected_text"], "");
  EXPECT_TRUE(d->wait_log("No selection: PRIMARY is not held by the terminal in front", 1, 0ms));
  d->chord({kReturn});
  EXPECT_EQ(wait_ran("ran [201~ ok\ncmd [31m\n"), "ran [201~ ok\ncmd [31m\n");
}

}  // namespace
}  // namespace marlune
