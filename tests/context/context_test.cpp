/*
 * Feeds made-up names, windows and desktop entries to the context code and checks what it derives:
 * an application's category, the keys a terminal takes, whether activation is allowed, and the
 * record of the saved window. Names are judged by built-in rules first and by installed entries
 * after them. The saved-window tests keep one order: set the tracker's active window, save it,
 * then ask, because the answers come from the saved copy. The entry source and the tracker are
 * shared by the whole process, so a test that installs one also clears it.
 */
#include "context/context.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "context/terminals.h"
#include "fakes/fake_desktop_entries.h"
#include "fakes/fake_window_tracker.h"
#include "support/log_capture.h"

namespace marlune::context {
namespace {

using settings::ActivationPolicy;
using Kind = ActivationEligibility::Kind;

// Order matters where several rules fit. "Terminal Mail Helper" holds both a code word and a mail
// word and must come out as Code, and "Notion mail" in a browser must be Email although Notion
// suggests a document. The title decides for browsers and for names on no list, which is why the
// same "Notes" gives four different results with different titles.
TEST(Classify, OrderedTablesFirstMatchWins) {
  struct Case {
    std::string_view name;
    std::string_view process;
    std::string_view title;
    AppCategory expected;
  };
  const Case cases[] = {
      {"exact code name", "Code", "main.cpp", AppCategory::Code},
      {"code by substring", "Visual Studio Code", "", AppCategory::Code},
      {"xcode variant", "Xcode-beta", "", AppCategory::Code},
      {"exe endings all stripped", "terminal.exe.exe", "", AppCategory::Code},
      {"code rules come before mail", "Terminal Mail Helper", "", AppCategory::Code},
      {"chat by exact name", "WeChat", "", AppCategory::Chat},
      {"mail by substring", "Mail", "", AppCategory::Email},
      {"outlook by substring", "Microsoft Outlook", "", AppCategory::Email},
      {"document", "Obsidian", "vault", AppCategory::Document},
      {"no list: title inbox", "Notes", "Inbox (3)", AppCategory::Email},
      {"no list: title message", "Notes", "New Message", AppCategory::Chat},
      {"no list: chinese title", "Notes", "微信消息", AppCategory::Chat},
      {"no list: other title", "Notes", "Shopping", AppCategory::General},
      {"browser gmail", "Google Chrome", "Gmail - Inbox", AppCategory::Email},
      {"browser github", "Google Chrome", "marlune/app · GitHub", AppCategory::Code},
      {"browser bare docs", "Google Chrome", "Docs", AppCategory::General},
      {"browser email before document", "Safari", "Notion mail", AppCategory::Email},
      {"empty pair", "", "", AppCategory::General},
      // WM_CLASS classes on Linux
      {"gnome terminal", "Gnome-terminal-server", "~", AppCategory::Code},
      {"kitty", "kitty", "vim", AppCategory::Code},
      {"jetbrains ide", "jetbrains-pycharm-ce", "", AppCategory::Code},
      {"evolution", "Evolution", "", AppCategory::Email},
      {"telegram desktop", "TelegramDesktop", "", AppCategory::Chat},
      {"firefox esr", "firefox-esr", "Pull request #4 · GitHub", AppCategory::Code},
      {"chrome class", "Google-chrome", "Google Docs", AppCategory::Document},
      {"chromium chat", "Chromium", "Slack | general", AppCategory::Chat},
      // Terminal emulators, from their own table
      {"xterm", "XTerm", "bash", AppCategory::Code},
      {"uxterm", "UXTerm", "", AppCategory::Code},
      {"rxvt-unicode", "URxvt", "", AppCategory::Code},
      {"st", "St", "", AppCategory::Code},
      {"unlisted terminal", "Cool-Terminal", "", AppCategory::Code},
      // Documents
      {"libreoffice writer", "libreoffice-writer", "Untitled 1 - LibreOffice Writer", AppCategory::Document},
      {"libreoffice calc", "libreoffice-calc", "", AppCategory::Document},
      {"libreoffice impress", "libreoffice-impress", "", AppCategory::Document},
      {"libreoffice before a document loads", "Soffice", "", AppCategory::Document},
      {"onlyoffice", "DesktopEditors", "", AppCategory::Document},
      {"abiword", "Abiword", "Untitled1", AppCategory::Document},
      {"gnumeric", "Gnumeric", "Book1.gnumeric - Gnumeric", AppCategory::Document},
      // Mail
      {"kmail", "kmail", "", AppCategory::Email},
      {"kmail desktop id", "org.kde.kmail2", "", AppCategory::Email},
      {"claws mail", "Claws-mail", "Claws Mail 4.1.1", AppCategory::Email},
      {"thunderbird main window", "thunderbird-default", "Home - Mozilla Thunderbird", AppCategory::Email},
      {"thunderbird other window", "Thunderbird-default", "", AppCategory::Email},
      {"thunderbird flatpak", "org.mozilla.Thunderbird", "", AppCategory::Email},
      // Chat
      {"element", "Element", "", AppCategory::Chat},
      {"element desktop", "element-desktop", "", AppCategory::Chat},
      {"hexchat", "Hexchat", "", AppCategory::Chat},
      {"pidgin", "Pidgin", "Buddy List", AppCategory::Chat},
      {"telegram id", "org.telegram.desktop", "", AppCategory::Chat},
      {"signal", "Signal", "", AppCategory::Chat},
      {"teams for linux", "teams-for-linux", "", AppCategory::Chat},
      {"feishu", "Bytedance-feishu", "", AppCategory::Chat},
      // Code
      {"emacs", "Emacs", "*scratch* - GNU Emacs", AppCategory::Code},
      {"gvim", "Gvim", "[No Name] - VIM", AppCategory::Code},
      {"geany", "Geany", "untitled - Geany", AppCategory::Code},
      {"kate", "kate", "", AppCategory::Code},
      {"gnome builder", "gnome-builder", "", AppCategory::Code},
      {"gnome builder id", "org.gnome.Builder", "", AppCategory::Code},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both arguments are plain strings, so this test needs neither a window nor a tracker.
    EXPECT_EQ(classify_app(c.process, c.title), c.expected);
  }
}

// A wrong chord or the wrong selection would paste nothing or old text, so each row fixes the
// chord together with the selection it reads. XTerm and Emacs share Shift+Insert, yet the first
// expects the text in PRIMARY and the second in the clipboard.
TEST(Terminals, EachTakesItsOwnKeys) {
  using platform::Key;
  using platform::Selection;
  // In a row without a paste chord the remaining expectations are not read, because the loop moves
  // on as soon as no terminal is found.
  struct Case {
    std::string_view app;
    std::optional<std::vector<Key>> paste;  // none: not a terminal
    Selection paste_from;
    // Empty means that the terminal has no copy chord to send, which is different from not being a
    // terminal.
    std::vector<Key> copy;
  };
  const std::vector<Key> ctrl_shift_v = {Key::ControlLeft, Key::ShiftLeft, Key::V};
  const std::vector<Key> ctrl_shift_c = {Key::ControlLeft, Key::ShiftLeft, Key::C};
  const std::vector<Key> shift_insert = {Key::ShiftLeft, Key::Insert};
  const Case cases[] = {
      {"XTerm", shift_insert, Selection::Primary, {}},
      {"UXTerm", shift_insert, Selection::Primary, {}},
      {"URxvt", shift_insert, Selection::Primary, {}},
      {"Gnome-terminal-server", ctrl_shift_v, Selection::Clipboard, ctrl_shift_c},
      {"org.wezfurlong.wezterm", ctrl_shift_v, Selection::Clipboard, ctrl_shift_c},
      {"Xfce4-terminal", ctrl_shift_v, Selection::Clipboard, ctrl_shift_c},
      {"Some-Terminal", ctrl_shift_v, Selection::Clipboard, ctrl_shift_c},
      {"Emacs", shift_insert, Selection::Clipboard, {}},
      {"Gvim", shift_insert, Selection::Primary, {}},
      {"Gedit", std::nullopt, Selection::Clipboard, {}},
      {"Code", std::nullopt, Selection::Clipboard, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    const auto t = find_terminal(c.app);
    // An ASSERT, since the lines below dereference both optionals and must not run when only one
    // of them holds a value.
    ASSERT_EQ(t.has_value(), c.paste.has_value());
    if (!t) continue;
    EXPECT_EQ(std::vector<Key>(t->keys.paste_chord.begin(), t->keys.paste_chord.end()), *c.paste);
    EXPECT_EQ(t->keys.paste_from, c.paste_from);
    EXPECT_EQ(std::vector<Key>(t->keys.copy_chord.begin(), t->keys.copy_chord.end()), c.copy);
    // Only Emacs pastes beside its selection instead of over it.
    const std::vector<Key> deletes(t->keys.delete_selection.begin(), t->keys.delete_selection.end());
    EXPECT_EQ(deletes, c.app == "Emacs" ? std::vector<Key>{Key::BackSpace} : std::vector<Key>{});
  }
  // The category and the paste agree on what a terminal is.
  for (const auto& t : terminal_emulators()) EXPECT_EQ(classify_app(t.wm_class, ""), AppCategory::Code) << t.wm_class;
}

// Applications the tables do not name, known by their installed desktop entries.
class WithEntries : public ::testing::Test {
 protected:
  // Installs entries for programs outside the built-in rules and a few for programs that those
  // rules already cover, so that the tests can tell which source gave the answer.
  void SetUp() override {
    using Entry = platform::DesktopEntry;
    // The first text stands for the window class and the second for the program. Both are in lower
    // case, while the tests ask for "Zutty" and "/usr/bin/ghostty", so letter case and directory
    // must not matter to the match.
    entries->installed = {
        {"zutty", "zutty", Entry{"zutty.desktop", {"System", "TerminalEmulator"}}},
        {"", "ghostty", Entry{"com.mitchellh.ghostty.desktop", {"System", "TerminalEmulator"}}},
        {"teamtalk", "", Entry{"teamtalk.desktop", {"Network", "InstantMessaging"}}},
        {"postbox", "", Entry{"postbox.desktop", {"Office", "Network", "Email"}}},
        {"sheets", "", Entry{"sheets.desktop", {"Office", "Spreadsheet"}}},
        {"builder", "", Entry{"builder.desktop", {"Development", "IDE"}}},
        {"player", "", Entry{"player.desktop", {"AudioVideo", "Player"}}},
        {"firefox-esr", "", Entry{"firefox-esr.desktop", {"Network", "WebBrowser"}}},
        {"gedit", "", Entry{"gedit.desktop", {"GNOME", "GTK", "Utility", "TextEditor"}}},
        {"my-terminal", "", Entry{"my-terminal.desktop", {"Utility"}}},
    };
    set_desktop_entries(entries);
  }
  // Without this the entries would stay installed and change the results of later tests in the
  // same process.
  void TearDown() override { set_desktop_entries(nullptr); }
  // The fixture keeps its own reference to the installed object, so a test can add entries or read
  // the recorded lookups after SetUp.
  std::shared_ptr<testing::FakeDesktopEntries> entries = std::make_shared<testing::FakeDesktopEntries>();
};

// An entry can say that a program is a terminal but not which chords it takes. The expected answer
// is therefore one fixed set of keys without Control, even for a terminal that might also accept
// Ctrl+Shift+V.
TEST_F(WithEntries, AnEntrysTerminalEmulatorGetsNoControlChord) {
  using platform::Key;
  struct Case {
    std::string_view name, app, executable;
    bool terminal;
  };
  // The second row has no class at all, so only the path of the executable can lead to the entry.
  // Gedit shows that having an entry is not enough: its categories must include TerminalEmulator.
  const Case cases[] = {
      {"by the class", "Zutty", "", true},
      {"by the program of the window's process", "", "/usr/bin/ghostty", true},
      {"an editor", "Gedit", "/usr/bin/gedit", false},
      {"no entry", "Unknown", "/usr/bin/unknown", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = find_terminal(c.app, c.executable);
    ASSERT_EQ(t.has_value(), c.terminal);
    if (!t) continue;
    // The xterm family's keys: Shift+Insert, PRIMARY, no copy chord.
    EXPECT_EQ(std::vector<Key>(t->keys.paste_chord.begin(), t->keys.paste_chord.end()),
              (std::vector<Key>{Key::ShiftLeft, Key::Insert}));
    EXPECT_EQ(t->keys.paste_from, platform::Selection::Primary);
    EXPECT_TRUE(t->keys.copy_chord.empty());
  }
  // The table and its name rule come first: a table terminal is never looked up.
  entries->lookups.clear();
  // The loop above made lookups of its own, so the record had to be emptied before these two calls
  // for the final check to mean anything.
  EXPECT_TRUE(find_terminal("XTerm"));
  // Only its name can make this one a terminal, for its entry lists nothing but Utility.
  EXPECT_TRUE(find_terminal("my-terminal"));
  EXPECT_TRUE(entries->lookups.empty());
}

// Installed entries are the last resort: they may replace General but not a category that a name
// or title rule has already found.
TEST_F(WithEntries, CategoriesNameWhatTheNameRulesLeaveGeneral) {
  struct Case {
    std::string_view app, title;
    AppCategory expected;
  };
  // "Player" appears twice to show both sides. With the title "song" no rule matches and its audio
  // categories map to nothing, so it stays General; with "chat with friends" the title alone gives
  // Chat. A web browser's entry gives no category either, so "Wikipedia" leaves firefox-esr
  // General.
  const Case cases[] = {
      {"Postbox", "Inbox", AppCategory::Email},  // the title rule gives Email too
      {"Postbox", "Draft", AppCategory::Email},
      {"TeamTalk", "lobby", AppCategory::Chat},
      {"Sheets", "budget.ods", AppCategory::Document},
      {"Builder", "main.c", AppCategory::Code},
      {"Zutty", "~", AppCategory::Code},
      {"Player", "song", AppCategory::General},
      {"Player", "chat with friends", AppCategory::Chat},  // the title rule holds
      {"firefox-esr", "Wikipedia", AppCategory::General},
      {"Gedit", "notes", AppCategory::General},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.app) + " / " + std::string(c.title));
    EXPECT_EQ(classify_app(c.app, c.title), c.expected);
  }
  // A name rule holds over the entry: Thunderbird is mail by name, whatever its entry says.
  entries->installed.push_back({"thunderbird", "", platform::DesktopEntry{"t.desktop", {"Development"}}});
  // The entry was added after installation and is seen through the shared object. If it were asked
  // before the name rules, Development would lead away from Email.
  EXPECT_EQ(classify_app("Thunderbird", ""), AppCategory::Email);
}

TEST(Classify, LowerCasesFullUnicode) {
  // Each code point is mapped by itself: the last sigma of a word becomes σ, not the final form ς,
  // and ß stays as it is. Words in the rule tables have to be written to match this.
  EXPECT_EQ(to_lower("ÀÉÎ Straße ΣΑΣ GMAIL"), "àéî straße σασ gmail");
  EXPECT_EQ(to_lower("\xff" "AB"), "\xff" "ab");  // invalid bytes pass through
}

// Smart looks at both texts and at the program's own name, Strict still blocks an unsuitable or
// unknown window but allows the program's own, and Relaxed allows even a window about which
// nothing is known.
TEST(Policy, VerdictsOfTheThreePolicies) {
  struct Case {
    std::string_view name;
    ActivationPolicy policy;
    std::string_view process;
    std::string_view title;
    Kind expected;
  };
  // Smart recognizes its own program by the start of the name, in any letter case:
  // "marlune-helper" is blocked silently, while "xmarlune" counts as a foreign application. The
  // title alone can block too, as "Notes" with the title "Desktop" shows.
  const Case cases[] = {
      {"smart: own program", ActivationPolicy::Smart, "MarLune", "Dashboard", Kind::SilentBlock},
      {"smart: own helper process", ActivationPolicy::Smart, "marlune-helper", "", Kind::SilentBlock},
      {"smart: name only containing ours", ActivationPolicy::Smart, "xmarlune", "Doc", Kind::Allowed},
      {"smart: finder", ActivationPolicy::Smart, "Finder", "Downloads", Kind::Blocked},
      {"smart: preview", ActivationPolicy::Smart, "Preview", "a.pdf", Kind::Blocked},
      {"smart: desktop title", ActivationPolicy::Smart, "Notes", "Desktop", Kind::Blocked},
      {"smart: chinese desktop title", ActivationPolicy::Smart, "Notes", "桌面", Kind::Blocked},
      {"smart: nothing known", ActivationPolicy::Smart, "", "", Kind::Blocked},
      {"smart: file manager", ActivationPolicy::Smart, "org.gnome.Nautilus", "Home", Kind::Blocked},
      {"smart: desktop icons", ActivationPolicy::Smart, "Xfdesktop", "Desktop", Kind::Blocked},
      {"smart: editor", ActivationPolicy::Smart, "Code", "main.cpp", Kind::Allowed},
      {"strict: own program allowed", ActivationPolicy::Strict, "MarLune", "Dashboard", Kind::Allowed},
      {"strict: finder", ActivationPolicy::Strict, "Finder", "", Kind::Blocked},
      {"strict: nothing known", ActivationPolicy::Strict, "", "", Kind::Blocked},
      {"relaxed: finder", ActivationPolicy::Relaxed, "Finder", "", Kind::Allowed},
      {"relaxed: nothing known", ActivationPolicy::Relaxed, "", "", Kind::Allowed},
      {"relaxed: own program", ActivationPolicy::Relaxed, "MarLune", "", Kind::Allowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = activation_eligibility(c.policy, c.process, c.title);
    EXPECT_EQ(v.kind, c.expected);
    // Only Blocked carries a reason to show. SilentBlock refuses as well but must leave the text
    // empty, so a caller has to look at the kind and not at whether a reason is present.
    EXPECT_EQ(v.reason, c.expected == Kind::Blocked ? std::string(kNotInputScene) : "");
  }
}

// Gives each test its own fake tracker, so the window that gets saved is the one the test sets and
// not what the real desktop shows.
class SavedWindow : public ::testing::Test {
 protected:
  void SetUp() override { set_window_tracker(tracker); }
  void TearDown() override { set_window_tracker(nullptr); }
  // Kept by the fixture as well, because tests change the active window or make queries fail after
  // the tracker is installed.
  std::shared_ptr<testing::FakeWindowTracker> tracker = std::make_shared<testing::FakeWindowTracker>();
};

TEST_F(SavedWindow, BeforeAnySaveTheSmartPolicyBlocks) {
  // The pair holds the process name first and the window title second; with nothing saved both are
  // empty rather than missing.
  EXPECT_EQ(get_saved_window_info(), std::make_pair(std::string(), std::string()));
  // Two empty texts count as an unknown scene. The message is spelled out here, so a change to the
  // constant used in the policy table shows up as a failure.
  EXPECT_EQ(check_activation_eligibility(ActivationPolicy::Smart), ActivationEligibility::blocked("当前不在输入场景"));
  EXPECT_FALSE(is_self_focused());
}

// Follows one window through save, detection and policy, and checks the log line of each step that
// writes one.
TEST_F(SavedWindow, DetectClassifiesTheSavedWindow) {
  testing::LogCapture logs;
  tracker->set_active({7, "Code", "main.cpp — marlune"});
  save_context_window();
  // If detection asked the tracker again, the result would be Slack and Chat instead of the window
  // that was active at the save.
  tracker->set_active({8, "Slack", "general"});  // later focus changes do not count

  const DeepContext ctx = detect_app_context();
  // The two empty optionals are expected for a window known only by its name and title; the last
  // log check below belongs to the same case.
  EXPECT_EQ(ctx, (DeepContext{"Code", "main.cpp — marlune", std::nullopt, std::nullopt, AppCategory::Code}));
  EXPECT_EQ(check_activation_eligibility(ActivationPolicy::Smart), ActivationEligibility::allowed());
  EXPECT_TRUE(logs.contains("Saved macOS context: process=Code, title=main.cpp — marlune"));
  EXPECT_TRUE(logs.contains("Detected context: process=Code, title=main.cpp — marlune, category=Code"));
  EXPECT_TRUE(logs.contains("UIAutomation returned no data, using basic context only"));
}

// A title with a line break is one log line: it cannot forge another.
TEST_F(SavedWindow, ATitleWithALineBreakLogsOneLine) {
  testing::LogCapture logs;
  // The title carries a real line feed and a real escape character, and its second part is shaped
  // like a log record of its own.
  tracker->set_active({7, "XTerm", "x\n[2099-01-01 00:00:00.000 WARN marlune_lib::auth] forged\x1b[2J"});
  save_context_window();
  (void)detect_app_context();
  // Every captured line is searched, because both the save and the detection write the title.
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  }
  // The title must be escaped, not dropped: both control characters appear in readable form and
  // the text around them is kept.
  EXPECT_TRUE(logs.contains("title=x\\n[2099-01-01 00:00:00.000 WARN marlune_lib::auth] forged\\x1b[2J"));
}

TEST_F(SavedWindow, FailedQuerySavesTwoEmptyTexts) {
  // A good window is saved first, so that the failed save has something to overwrite.
  tracker->set_active({7, "MarLune", "Dashboard"});
  save_context_window();
  EXPECT_TRUE(is_self_focused());
  tracker->query_error = "cannot open X display :99";
  save_context_window();
  EXPECT_EQ(get_saved_window_info(), std::make_pair(std::string(), std::string()));
  // Had the failed save kept the old window, this would still answer true for a program that may
  // no longer be in front.
  EXPECT_FALSE(is_self_focused());
}

// This check is wider than the Smart policy's: the name may stand anywhere, so "my-MARLUNE-tool"
// counts as the program itself, in any letter case.
TEST(SelfFocus, AnyNameContainingOurs) {
  auto tracker = std::make_shared<testing::FakeWindowTracker>();
  set_window_tracker(tracker);
  // Only the first element names its type; the bare braces after it are converted to that type.
  for (auto [name, expected] : {std::pair{"MarLune", true}, {"my-MARLUNE-tool", true}, {"Code", false}}) {
    SCOPED_TRACE(name);
    tracker->set_active({1, name, ""});
    save_context_window();
    EXPECT_EQ(is_self_focused(), expected);
  }
  // There is no fixture here to clear the tracker, so the test does it before its own reference
  // goes away.
  set_window_tracker(nullptr);
}

// Having no context is a reply in its own right, a JSON null, and not an object with empty fields.
TEST(AppContextReply, NullWithoutContextElseTheRecord) {
  EXPECT_TRUE(get_app_context_reply(std::nullopt).is_null());
  const DeepContext ctx{"Google-chrome", "Gmail", std::nullopt, std::nullopt, AppCategory::Email};
  // The whole text is compared, so both order and omission count. The window comes before the
  // category, which an object sorted by key would turn round, and the two absent optionals leave
  // no key behind instead of a null.
  EXPECT_EQ(get_app_context_reply(ctx).dump(),
            R"({"window_info":{"process_name":"Google-chrome","window_title":"Gmail"},"category":"Email"})");
}

}  // namespace
}  // namespace marlune::context
