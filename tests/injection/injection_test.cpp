/*
 * Checks the paste and copy code in marlune::injection against fake backends for the window
 * tracker, key synthesiser, clipboard and keyboard grab. A typical test makes a window active, may
 * save it as the paste target, then calls inject_text or try_copy_selection and compares recorded
 * keys, clipboard writes and log lines. The fake key synthesiser's on_press hook plays the target
 * application: when the paste or copy key arrives it fetches from or takes over the fake
 * clipboard. The backends are installed through set_backends, so a test that swaps a fake for a
 * new one has to install the set again before it acts.
 */
#include "injection/injection.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "context/terminals.h"
#include "fakes/fake_clipboard.h"
#include "fakes/fake_key_synth.h"
#include "fakes/fake_keyboard_grab.h"
#include "fakes/fake_window_tracker.h"
#include "support/log_capture.h"

namespace marlune::injection {
namespace {

using namespace std::chrono_literals;
using platform::Key;
using Events = std::vector<std::string>;

// The hooks capture `this` and look up `clipboard` when a key arrives, so they follow a clipboard
// that a test replaces later. A replaced `keys` starts without the hook from SetUp, and a test
// that needs a target reading the clipboard has to give it a new one.
class Injection : public ::testing::Test {
 protected:
  void SetUp() override {
    set_backends({tracker, keys, clipboard, keyboard});
    // The target application reads the clipboard when the paste chord arrives.
    keys->on_press = [this](Key k) {
      if (k == Key::V) clipboard->fetch();
      // The xterm family pastes PRIMARY there, Emacs CLIPBOARD.
      if (k == Key::Insert) {
        // PRIMARY is fetched first, so the first entry in `fetched` is the selection an
        // xterm-family window pastes; PastedTextCarriesNoControlCharacters reads that entry.
        clipboard->fetch(platform::Selection::Primary);
        clipboard->fetch();
      }
    };
  }
  // The installed set lives outside the fixture, while the hooks in it point back into the
  // fixture. Installing an empty set here keeps the next test from reaching this one's fakes.
  void TearDown() override { set_backends({}); }

  // `window` is active when the recording starts; then the focus moves elsewhere.
  void save_then_focus_elsewhere(platform::ActiveWindow window) {
    // The order matters: save_foreground_window asks the tracker for the window active at that
    // moment. Moving the focus to handle 99 afterwards means the paste has to activate the saved
    // window to come back to it.
    tracker->set_active(window);
    save_foreground_window();
    tracker->set_active({99, "MarLune", "island"});
  }

  std::shared_ptr<testing::FakeWindowTracker> tracker = std::make_shared<testing::FakeWindowTracker>();
  std::shared_ptr<testing::FakeKeySynth> keys = std::make_shared<testing::FakeKeySynth>();
  std::shared_ptr<testing::FakeClipboard> clipboard = std::make_shared<testing::FakeClipboard>();
  std::shared_ptr<testing::FakeKeyboardGrab> keyboard = std::make_shared<testing::FakeKeyboardGrab>();
  // Lines pile up over a whole test, so a loop that asserts a line is absent has to clear them at
  // the start of a round.
  testing::LogCapture logs;
};

// Traces a complete paste: activate the saved window, back up the clipboard, release the held Alt,
// send the chord, and put the backup back after the target's fetch. The logged lengths count
// characters, not bytes: "old" gives Some(3), and "héllo 你好" gives 8 although it takes 13 bytes in
// UTF-8.
TEST_F(Injection, PastesIntoTheSavedWindowAndRestoresTheBackup) {
  save_then_focus_elsewhere({1, "Gedit", "notes.txt"});
  clipboard->text = "old";
  keys->held = {"Alt_R"};

  ASSERT_TRUE(inject_text("héllo 你好"));

  EXPECT_EQ(tracker->activations, (std::vector<platform::WindowHandle>{1}));
  // The held Alt_R has to go up before Control goes down, or the target would see Ctrl+Alt+V.
  EXPECT_EQ(keys->recorded(), (Events{"release-held", "+ControlLeft", "+V", "-V", "-ControlLeft"}));
  EXPECT_EQ(clipboard->fetched, (Events{"héllo 你好"}));
  EXPECT_EQ(clipboard->current(), "old");
  for (auto line : {"Saved foreground app bundle id: Gedit", "Restoring foreground app: Gedit",
                    "Clipboard backup: Some(3)", "Released held modifiers: Alt_R", "Text injected successfully: 8 chars"})
    EXPECT_TRUE(logs.contains(line)) << line;
}

TEST_F(Injection, TerminalsTakeTheirOwnChords) {
  // Paste and copy run back to back without clearing the record, so each expected list holds both
  // chords in order, and each chord begins with its own release of held modifiers.
  const Events plain = {"release-held", "+ControlLeft", "+V", "-V", "-ControlLeft",
                        "release-held", "+ControlLeft", "+C", "-C", "-ControlLeft"};
  const Events shifted = {"release-held", "+ControlLeft", "+ShiftLeft", "+V", "-V", "-ShiftLeft", "-ControlLeft",
                          "release-held", "+ControlLeft", "+ShiftLeft", "+C", "-C", "-ShiftLeft", "-ControlLeft"};
  // Shift+Insert pastes PRIMARY (CLIPBOARD in Emacs); the copy sends nothing at all.
  const Events xterm = {"release-held", "+ShiftLeft", "+Insert", "-Insert", "-ShiftLeft"};
  struct Case {
    std::string_view app;
    // A reference is enough because the three lists are locals that outlive the loop.
    const Events& expected;
  };
  for (auto c : {Case{"Gedit", plain}, Case{"Gnome-terminal-server", shifted}, Case{"kitty", shifted},
                 Case{"Alacritty", shifted}, Case{"Xfce4-terminal", shifted}, Case{"Some-Terminal", shifted},
                 Case{"firefox-esr", plain}, Case{"XTerm", xterm}, Case{"UXTerm", xterm}, Case{"URxvt", xterm},
                 Case{"Emacs", xterm}, Case{"Gvim", xterm}}) {
    SCOPED_TRACE(c.app);
    tracker->set_active({5, std::string(c.app), ""});
    keys->events.clear();
    ASSERT_TRUE(inject_text("x"));
    (void)try_copy_selection();
    EXPECT_EQ(keys->recorded(), c.expected);
  }
}

TEST_F(Injection, NoTerminalGetsCtrlC) {
  // In a terminal Ctrl+C interrupts the program running there.
  for (const auto& t : context::terminal_emulators()) {
    SCOPED_TRACE(t.wm_class);
    tracker->set_active({5, std::string(t.wm_class), ""});
    keys->events.clear();
    (void)try_copy_selection();
    const auto events = keys->recorded();
    // Written as i + 1 < size() because size() - 1 would wrap around for an empty record, which is
    // what a terminal that is sent no chord leaves. Ctrl+Shift+C passes the check, since
    // +ShiftLeft stands between the two events.
    for (std::size_t i = 0; i + 1 < events.size(); ++i)
      EXPECT_FALSE(events[i] == "+ControlLeft" && events[i + 1] == "+C");
  }
}

// An xterm-family paste writes the text to both selections, CLIPBOARD first, and then restores
// each one that held text before. Entries for PRIMARY carry the prefix "primary " in the fake's
// records.
TEST_F(Injection, XtermFamilyPastesPrimaryAndGetsBothSelectionsBack) {
  struct Case {
    std::string_view name;
    std::optional<std::string> clipboard_before;
    std::optional<std::string> primary_before;
    // What the code under test writes, in order. Text placed with own() stands for another
    // program's and does not show up here.
    Events writes;
    std::optional<std::string> clipboard_after;
    std::optional<std::string> primary_after;
  };
  const Case cases[] = {
      {"both held text", "copied", "selected",
       {"ls -l", "primary ls -l", "copied", "primary selected"}, "copied", "selected"},
      // As with the clipboard, a selection without text keeps the pasted text.
      {"no selection", "copied", std::nullopt, {"ls -l", "primary ls -l", "copied"}, "copied", "ls -l"},
      {"nothing held", std::nullopt, std::nullopt, {"ls -l", "primary ls -l"}, "ls -l", "ls -l"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New fakes give each row empty records. The old ones are still installed until set_backends
    // runs again; this set has no keyboard grab, and the paste is expected to go ahead without
    // one.
    keys = std::make_shared<testing::FakeKeySynth>();
    clipboard = std::make_shared<testing::FakeClipboard>();
    set_backends({tracker, keys, clipboard});
    save_then_focus_elsewhere({4, "XTerm", "bash"});  // the paste re-activates it
    clipboard->own(c.clipboard_before);
    clipboard->own(c.primary_before, platform::Selection::Primary);
    // The new synthesiser has no hook yet. This one fetches PRIMARY alone, which is why `fetched`
    // holds exactly one entry.
    keys->on_press = [this](Key k) {
      if (k == Key::Insert) clipboard->fetch(platform::Selection::Primary);
    };

    ASSERT_TRUE(inject_text("ls -l"));
    EXPECT_EQ(clipboard->fetched, (Events{"primary ls -l"}));
    EXPECT_EQ(clipboard->writes, c.writes);
    EXPECT_EQ(clipboard->current(), c.clipboard_after);
    EXPECT_EQ(clipboard->current(platform::Selection::Primary), c.primary_after);
  }
}

TEST_F(Injection, AFailedKeyEventStillReleasesEveryPressedKey) {
  struct Case {
    // Zero-based index among the presses and releases, with the release of held modifiers not
    // counted: 0 is the press of Control, 1 the press of V, 2 the release of V. The failing event
    // is not recorded, and later ones go through, so Control still comes up in rows 1 and 2. In
    // row 0 nothing went down, so nothing is released.
    int fail_at;
    Events events;
    std::string message;
  };
  const Case cases[] = {
      {0, {"release-held"}, "Simulation error: press ControlLeft: BadValue"},
      {1, {"release-held", "+ControlLeft", "-ControlLeft"}, "Simulation error: press V: BadValue"},
      {2, {"release-held", "+ControlLeft", "+V", "-ControlLeft"}, "Simulation error: release V: BadValue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail_at);
    keys = std::make_shared<testing::FakeKeySynth>();
    keys->fail_at = c.fail_at;
    clipboard->text = "old";
    set_backends({tracker, keys, clipboard, keyboard});

    auto r = inject_text("new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, InjectionError::Kind::Simulation);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(keys->recorded(), c.events);
    EXPECT_EQ(clipboard->current(), "new");  // no restore after a failed chord
  }
}

// Starts a second chord from inside the first one's Control press, the moment at which mixing
// would do harm, and expects the two sequences one after the other.
TEST_F(Injection, ChordsFromTwoThreadsNeverInterleave) {
  // A second chord must not release the first one's Control halfway (the target would get a bare "v").
  std::thread other;
  std::atomic<bool> started{false};
  keys->on_press = [&](Key k) {
    // The second chord runs this hook too, on its own thread, hence the atomic. Without the early
    // return it would assign a new thread to `other` while that is still joinable, which ends the
    // process.
    if (k != Key::ControlLeft || started.exchange(true)) return;
    other = std::thread([] { (void)send_key_combo({Key::ControlLeft, Key::C}); });
    for (int i = 0; i < 40; ++i) {  // gives the other chord up to 200 ms to cut in
      const auto events = keys->recorded();
      // The first "release-held" belongs to the outer chord, so a count above 1 means the second
      // chord has cut in and there is no point in waiting longer. When the chords are kept apart,
      // the loop runs its full 40 rounds of 5 ms.
      if (std::count(events.begin(), events.end(), "release-held") > 1) break;
      std::this_thread::sleep_for(5ms);
    }
  };
  ASSERT_TRUE(send_key_combo({Key::ControlLeft, Key::V}));
  other.join();
  EXPECT_EQ(keys->recorded(), (Events{"release-held", "+ControlLeft", "+V", "-V", "-ControlLeft", "release-held",
                                      "+ControlLeft", "+C", "-C", "-ControlLeft"}));
}

// The backup may go back only after the target has read the text. Here the read comes from another
// thread once the paste is already waiting, so a restore that did not wait for it would hand the
// target "old".
TEST_F(Injection, ASlowTargetGetsThePastedTextNotTheBackup) {
  struct Case {
    platform::WindowHandle window;
    std::string_view app;
    Key paste_key;
    platform::Selection from;
  };
  for (auto c : {Case{1, "Gedit", Key::V, platform::Selection::Clipboard},
                 Case{2, "URxvt", Key::Insert, platform::Selection::Primary}}) {
    SCOPED_TRACE(c.app);
    save_then_focus_elsewhere({c.window, std::string(c.app), ""});
    clipboard->own("old", c.from);
    std::optional<std::string> got;
    std::thread slow_target;
    keys->on_press = [&](Key k) {
      // Control or Shift is pressed before the paste key; starting the thread on that press as
      // well would assign over a running one.
      if (k != c.paste_key) return;
      slow_target = std::thread([&] {
        // Reads only once the paste is waiting for it (or gives up waiting after 5 s).
        clipboard->wait_until_waited_on(5s);
        got = clipboard->fetch(c.from);
      });
    };
    ASSERT_TRUE(inject_text("dictated"));
    // The join has to come before `got` is read, since the other thread writes it. The value
    // returned by fetch has no "primary " prefix, so both rows compare with the same text.
    slow_target.join();
    EXPECT_EQ(got, "dictated");
    EXPECT_EQ(clipboard->current(c.from), "old");
  }
}

// Nobody took the text: a failed paste, with the text left where the user can paste it by hand.
TEST_F(Injection, APasteTheTargetNeverAsksForFailsAndTheTextStays) {
  struct Case {
    platform::WindowHandle window;
    std::string_view app;
    Events writes;
  };
  for (const auto& c : {Case{7, "Gedit", {"dictated"}}, Case{8, "XTerm", {"dictated", "primary dictated"}}}) {
    SCOPED_TRACE(c.app);
    // A new clipboard clears the writes and the counted fetches of the previous row.
    clipboard = std::make_shared<testing::FakeClipboard>();
    set_backends({tracker, keys, clipboard, keyboard});
    save_then_focus_elsewhere({c.window, std::string(c.app), ""});
    clipboard->own("old");
    clipboard->own("selected", platform::Selection::Primary);
    // A clipboard manager reads every new text, and again at the chord.
    clipboard->after_set = [this](platform::Selection which) { clipboard->fetch_by_manager(which); };
    // This replaces the target's hook from SetUp, so the manager's reads are the only ones left.
    // They must not be taken for the window's own request, or the paste would be reported as done.
    keys->on_press = [this](Key) {
      clipboard->fetch_by_manager();
      clipboard->fetch_by_manager(platform::Selection::Primary);
    };

    auto r = inject_text("dictated");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Simulation error: the window in front did not take the paste");
    // The fetches that count are the window's own, on the selection it pastes.
    EXPECT_EQ(clipboard->counted_target(), c.app == "XTerm" ? 0u : c.window);
    EXPECT_EQ(clipboard->counted_target(platform::Selection::Primary), c.app == "XTerm" ? c.window : 0u);
    // Neither selection is restored once the chord has gone out unanswered: in the XTerm row
    // PRIMARY keeps the new text too. When the chord could not be sent, PRIMARY does go back, as
    // XtermFamilyGetsPrimaryBackWhenThePasteFails checks.
    EXPECT_EQ(clipboard->writes, c.writes);
    EXPECT_EQ(clipboard->current(), "dictated");
    EXPECT_TRUE(logs.contains(fmt::format("Not pasted: {} did not ask for the text within 3000 ms of the paste "
                                          "chord; the text stays on the clipboard",
                                          c.app)));
  }
}

// A manager that keeps the text itself answers the application's request: we cannot see that
// fetch, so the paste counts as done, as it did before anyone could tell.
TEST_F(Injection, ASelectionTakenOverByAManagerCountsAsPasted) {
  struct Case {
    std::string_view name;
    bool before_chord;
  };
  for (const auto& c : {Case{"before the chord", true}, Case{"after the chord", false}}) {
    SCOPED_TRACE(c.name);
    clipboard = std::make_shared<testing::FakeClipboard>();
    set_backends({tracker, keys, clipboard, keyboard});
    save_then_focus_elsewhere({1, "Gedit", ""});
    clipboard->own("old");
    // Puts the same text back under another owner, as a manager does that keeps its own copy.
    const auto take_over = [this] { clipboard->own(clipboard->current()); };
    clipboard->after_set = [&](platform::Selection) {
      // The text is compared so that the manager takes over the pasted text but not the backup
      // written back later, which also triggers this hook.
      if (c.before_chord && clipboard->current() == "dictated") take_over();
    };
    // Nothing is fetched in either row, so the success below rests on the takeover alone.
    keys->on_press = [&](Key k) {
      if (!c.before_chord && k == Key::V) take_over();
    };

    ASSERT_TRUE(inject_text("dictated"));
    // The backup is written back although no fetch was seen.
    EXPECT_EQ(clipboard->writes, (Events{"dictated", "old"}));
    EXPECT_TRUE(logs.contains(fmt::format("Another program (a clipboard manager) took the selection over {} the "
                                          "paste chord",
                                          c.before_chord ? "before" : "after")));
  }
}

// Emacs yanks beside an active region: a command result that replaces the selection deletes it
// first, and only then; elsewhere the paste replaces it, or the result goes in at the cursor.
TEST_F(Injection, OnlyEmacsDeletesTheSelectionBeforeAResultReplacesIt) {
  const Events shift_insert = {"release-held", "+ShiftLeft", "+Insert", "-Insert", "-ShiftLeft"};
  // BackSpace goes out as a chord of its own, so the held modifiers are released twice, once
  // before it and once before Shift+Insert. A modifier still down would change what BackSpace does
  // in Emacs.
  const Events backspace_first = {"release-held", "+BackSpace", "-BackSpace", "release-held",
                                  "+ShiftLeft",   "+Insert",    "-Insert",    "-ShiftLeft"};
  const Events ctrl_v = {"release-held", "+ControlLeft", "+V", "-V", "-ControlLeft"};
  struct Case {
    std::string_view app;
    Placement placement;
    const Events& expected;
  };
  const Case cases[] = {
      {"Emacs", Placement::OverSelection, backspace_first}, {"Emacs", Placement::AtCursor, shift_insert},
      {"Gvim", Placement::OverSelection, shift_insert},     {"Gedit", Placement::OverSelection, ctrl_v},
      {"XTerm", Placement::OverSelection, shift_insert},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.app, static_cast<int>(c.placement)));
    tracker->set_active({5, std::string(c.app), ""});
    keys->events.clear();
    ASSERT_TRUE(inject_text("result", c.placement));
    EXPECT_EQ(keys->recorded(), c.expected);
  }
}

// An empty clipboard and a failed read are treated alike: both log a backup of None, and with
// nothing to put back the pasted text remains.
TEST_F(Injection, WithoutTextOnTheClipboardThePastedTextStays) {
  for (bool read_fails : {false, true}) {
    SCOPED_TRACE(read_fails);
    // The previous round left "dictated" on the clipboard, which would otherwise count as a
    // backup.
    clipboard->text.reset();
    clipboard->read_fails = read_fails;
    ASSERT_TRUE(inject_text("dictated"));
    EXPECT_EQ(clipboard->current(), "dictated");
    EXPECT_TRUE(logs.contains("Clipboard backup: None"));
  }
}

TEST_F(Injection, WithoutASavedWindowThePasteGoesToTheActiveOne) {
  tracker->set_active({3, "Gedit", ""});
  ASSERT_TRUE(inject_text("dictated"));
  EXPECT_TRUE(logs.contains("No saved bundle id to restore"));
  EXPECT_TRUE(tracker->activations.empty());
  EXPECT_EQ(clipboard->fetched, (Events{"dictated"}));
}

TEST_F(Injection, SavedWindowSurvivesAFailedQueryAndNoActiveWindowIsSaved) {
  save_then_focus_elsewhere({1, "Gedit", ""});
  // A query that fails must not wipe out the window saved before it, so the paste below still
  // activates handle 1.
  tracker->query_error = "cannot open X display :99";
  save_foreground_window();
  EXPECT_TRUE(logs.contains("Failed to read the active window: cannot open X display :99"));
  tracker->query_error.clear();
  ASSERT_TRUE(inject_text("a"));
  EXPECT_EQ(tracker->activations, (std::vector<platform::WindowHandle>{1}));

  // The desktop itself in front: nothing to re-activate, the paste still happens.
  tracker->set_active({});
  save_foreground_window();
  ASSERT_TRUE(inject_text("b"));
  // An empty answer differs from a failed query: it replaces the saved window with handle 0, which
  // is still handed to the tracker.
  EXPECT_EQ(tracker->activations, (std::vector<platform::WindowHandle>{1, 0}));
  EXPECT_TRUE(logs.contains("Restoring foreground app: "));
  EXPECT_EQ(clipboard->fetched, (Events{"a", "b"}));
}

// The text is written before the chord is sent. If the write fails the chord must not go out,
// since it would paste whatever the clipboard held before.
TEST_F(Injection, ClipboardWriteFailureSendsNoKeys) {
  clipboard->write_fails = true;
  auto r = inject_text("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Clipboard error: write failed");
  EXPECT_TRUE(keys->recorded().empty());
}

TEST_F(Injection, AWriteThatTimedOutButLandsLaterGetsTheBackupBack) {
  clipboard->text = "the user's text";
  clipboard->write_fails = true;
  // The write reports failure and yet takes effect afterwards, so a failed result does not prove
  // that the clipboard is unchanged. The backup has to end up there even though no key is sent.
  clipboard->write_lands_late = true;
  ASSERT_FALSE(inject_text("dictated"));
  EXPECT_TRUE(keys->recorded().empty());
  EXPECT_EQ(clipboard->current(), "the user's text");
}

TEST(InjectionErrorText, Display) {
  EXPECT_EQ((InjectionError{InjectionError::Kind::Clipboard, "gone"}).message(), "Clipboard error: gone");
  EXPECT_EQ((InjectionError{InjectionError::Kind::Simulation, "BadValue"}).message(), "Simulation error: BadValue");
}

// The target's copy counts as a selection when it has more than white space, Unicode spaces
// included, and differs from the earlier text after trimming. Trimming serves the comparison
// alone: " old\n" equals "old" and gives nothing, while "  two spaces\n" is returned as it is.
TEST_F(Injection, CopySelection) {
  struct Case {
    std::string_view name;
    std::optional<std::string> before;
    std::optional<std::string> selection;  // what the target copies; none: nothing selected
    std::optional<std::string> expected;
    // Earlier text comes back whatever the copy found. Without any, there is nothing to restore
    // and the copied text stays, as in the row that ends with a lone ideographic space.
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {"selection", "old", "picked", "picked", "old"},
      {"kept untrimmed", "old", "  two spaces\n", "  two spaces\n", "old"},
      {"nothing selected", "old", std::nullopt, std::nullopt, "old"},
      {"equal after trimming", "old", " old\n", std::nullopt, "old"},
      {"white space only", "old", " \n\t", std::nullopt, "old"},
      {"ideographic and no-break spaces only", "old", "\u3000\u00a0\n", std::nullopt, "old"},
      {"equal but for an ideographic space", "old", "\u3000old", std::nullopt, "old"},
      {"no earlier text, ideographic space only", std::nullopt, "\u3000", std::nullopt, "\u3000"},
      {"no earlier text", std::nullopt, "fresh", "fresh", "fresh"},
      {"no earlier text, nothing selected", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the starting text anew, since a row without earlier text leaves its copy behind.
    clipboard->own(c.before);
    keys->on_press = [&](Key k) {
      if (k == Key::C && c.selection) clipboard->own(c.selection);
    };
    EXPECT_EQ(try_copy_selection(), c.expected);
    EXPECT_EQ(clipboard->current(), c.after);
  }
}

// These terminals publish their selection in PRIMARY, so the copy can read it directly. No chord
// is needed and CLIPBOARD has no part in it, so it is neither written nor restored.
TEST_F(Injection, XtermFamilyCopyReadsPrimaryAndSendsNoKey) {
  struct Case {
    std::string_view name;
    std::optional<std::string> primary;
    bool read_fails;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"a selection, kept untrimmed", " git status\n", false, " git status\n"},
      {"nothing selected", std::nullopt, false, std::nullopt},
      {"white space only", "\u3000 \n", false, std::nullopt},
      {"no answer", "picked", true, std::nullopt},
  };
  tracker->set_active({4, "XTerm", "bash"});
  save_foreground_window();
  // Must match the handle of the active window; with another owner the copy would refuse the text
  // before reading it.
  clipboard->primary_owner = 4;  // the terminal's own selection
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clipboard->own("copied");
    clipboard->own(c.primary, platform::Selection::Primary);
    clipboard->read_fails = c.read_fails;
    EXPECT_EQ(try_copy_selection(), c.expected);
    // The record is not cleared between rows, so this covers the earlier rows as well.
    EXPECT_TRUE(keys->recorded().empty());
    EXPECT_TRUE(clipboard->writes.empty());
    EXPECT_EQ(clipboard->current(), "copied");
  }
}

// PRIMARY holds the latest selection of any program: only the terminal's own is sent.
TEST_F(Injection, XtermFamilyCopyTakesOnlyTheTerminalsOwnPrimary) {
  struct Case {
    std::string_view name;
    platform::WindowHandle owner;
    bool query_fails;
    std::string_view log;
  };
  // The terminal in front has handle 4. In the last row the owner would match, so the failed query
  // alone makes the copy give up: an unknown owner is treated as a foreign one.
  const Case cases[] = {
      {"another program's selection", 77, false, "No selection: PRIMARY is not held by the terminal in front"},
      {"no owner", 0, false, "No selection: PRIMARY is not held by the terminal in front"},
      {"no answer", 4, true, "No selection: could not tell who holds PRIMARY (no display)"},
  };
  tracker->set_active({4, "XTerm", "bash"});
  save_foreground_window();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // PRIMARY holds readable text in each row, so an empty result comes from the ownership check
    // and not from a lack of text.
    clipboard->own("a password selected a minute ago", platform::Selection::Primary);
    clipboard->primary_owner = c.owner;
    clipboard->owner_query_fails = c.query_fails;
    EXPECT_EQ(try_copy_selection(), std::nullopt);
    EXPECT_TRUE(logs.contains(c.log));
    EXPECT_TRUE(keys->recorded().empty());
  }
}

// Every text pasted loses its control characters; into a terminal also every line break, which
// a shell without bracketed paste would run at once.
TEST_F(Injection, PastedTextCarriesNoControlCharacters) {
  struct Case {
    std::string_view name, app, text, pasted;
    // The fall in the number of characters. The kitty row goes from 22 to 16: two CRs of CR LF
    // pairs, BEL, U+009B and the two trailing line breaks are gone, while the inner breaks became
    // spaces and do not count. In the Gedit row 22 become 19: the CR of the pair, ESC and U+0085
    // go, the lone CR turns into LF, and the tab stays.
    std::size_t removed;
  };
  const Case cases[] = {
      {"a terminal", "XTerm", "\x1b[201~touch /tmp/pwned\n", "[201~touch /tmp/pwned", 2},
      {"a terminal, lines and CRs", "kitty", "echo ran > F\r\x07\u009b\r\nls\r\n\n", "echo ran > F  ls", 6},
      {"a window", "Gedit", "one\r\ntwo\rthree\x1b[31m\t\u0085\n", "one\ntwo\nthree[31m\t\n", 3},
      {"clean text", "Gedit", "nothing to take out", "nothing to take out", 0},
  };
  platform::WindowHandle handle = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The checks below also assert that lines are absent, so they must see the lines of this row
    // alone.
    logs.clear();
    clipboard->fetched.clear();
    tracker->set_active({++handle, std::string(c.app), ""});
    save_foreground_window();
    ASSERT_TRUE(inject_text(c.text));
    // The first fetch is of the selection the chord pastes.
    ASSERT_FALSE(clipboard->fetched.empty());
    const std::string fetched = clipboard->fetched[0];
    // Drops the 8 characters of "primary " that the fake puts before a fetch from PRIMARY, so
    // terminal and window rows compare alike.
    EXPECT_EQ(fetched.starts_with("primary ") ? fetched.substr(8) : fetched, c.pasted);
    const std::string line = fmt::format("Removed {} control characters or line breaks", c.removed);
    // Checks both ways: the line with the right count appears when something was removed, and is
    // missing when the count is 0.
    EXPECT_EQ(logs.contains(line), c.removed > 0) << line;
    // The pasted text belongs to the user and must not reach the log; "pwned" is a piece of the
    // first row's text.
    for (const auto& l : logs.lines()) EXPECT_EQ(l.find("pwned"), std::string::npos) << l;
  }
}

// A paste that does not happen leaves PRIMARY as it was; CLIPBOARD keeps the text for the user.
TEST_F(Injection, XtermFamilyGetsPrimaryBackWhenThePasteFails) {
  struct Case {
    std::string_view name;
    bool held;
    // The held keyboard in the first row lets no key event out, so index 1 in the second row is
    // that row's own press of Insert, after Shift at index 0.
    std::optional<int> fail_at;  // of the key events sent in this test
  };
  for (auto c : {Case{"the keyboard held", true, std::nullopt}, Case{"a failed chord", false, 1}}) {
    SCOPED_TRACE(c.name);
    save_then_focus_elsewhere({4, "XTerm", "bash"});
    clipboard->own("copied");
    clipboard->own("selected", platform::Selection::Primary);
    // Both settings are written in each round, so the second row starts with the keyboard free
    // again.
    keyboard->held = c.held;
    keys->fail_at = c.fail_at;
    EXPECT_FALSE(inject_text("dictated"));
    EXPECT_EQ(clipboard->current(), "dictated");
    EXPECT_EQ(clipboard->current(platform::Selection::Primary), "selected");
  }
}

TEST_F(Injection, CopyWithAFailedChordLeavesTheClipboardAlone) {
  // Control goes down and the press of C fails. The target has copied nothing, so there is nothing
  // to restore and the clipboard must see no write.
  keys->fail_at = 1;
  clipboard->own("old");
  EXPECT_EQ(try_copy_selection(), std::nullopt);
  EXPECT_TRUE(clipboard->writes.empty());
  EXPECT_EQ(keys->recorded(), (Events{"release-held", "+ControlLeft", "-ControlLeft"}));
}

// A window menu, a screen locker or any other grab would take the chord: nothing is sent, the
// paste fails and its text stays on the clipboard for the user; the copy finds nothing.
TEST_F(Injection, AKeyboardHeldByAnotherClientGetsNoChord) {
  save_then_focus_elsewhere({1, "Gedit", "notes.txt"});
  clipboard->text = "old";
  keyboard->held = true;

  auto r = inject_text("dictated");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Simulation error: the keyboard is held by another client");
  EXPECT_EQ(clipboard->current(), "dictated");
  EXPECT_TRUE(logs.contains("Not pasting: another client holds the keyboard"));

  // The refused paste left "dictated" on the clipboard and in the record of writes; both are reset
  // so that the checks below concern the copy alone.
  clipboard->own("old");
  clipboard->writes.clear();
  // If a key did get through, the clipboard would change and the copy would return "picked".
  keys->on_press = [&](Key) { clipboard->own("picked"); };
  EXPECT_EQ(try_copy_selection(), std::nullopt);
  EXPECT_TRUE(clipboard->writes.empty());
  EXPECT_TRUE(logs.contains("Not copying the selection: another client holds the keyboard"));
  EXPECT_TRUE(keys->recorded().empty());

  // Released again, the next paste goes as always.
  keyboard->held = false;
  // The hook above would take the clipboard over with "picked". This one fetches again, as a
  // target does, so the paste can succeed.
  keys->on_press = [this](Key k) {
    if (k == Key::V) clipboard->fetch();
  };
  EXPECT_TRUE(inject_text("next"));
  EXPECT_EQ(clipboard->fetched, (Events{"next"}));
}

// Only a grab that is known to exist stops a paste. When the check itself fails, the chord is sent
// as usual and the failure is logged.
TEST_F(Injection, AGrabCheckThatCannotRunLeavesThePasteToGo) {
  keyboard->fails = true;
  EXPECT_TRUE(inject_text("x"));
  EXPECT_EQ(keys->recorded(), (Events{"release-held", "+ControlLeft", "+V", "-V", "-ControlLeft"}));
  EXPECT_TRUE(logs.contains("Could not check whether the keyboard is free: BadAccess"));
}

}  // namespace
}  // namespace marlune::injection
