/*
 * Checks how the program becomes the desktop's handler for its own URL scheme without overriding a
 * choice the user made. The fixture lays out build trees, an installed copy, a foreign program and
 * XDG folders under one temporary root, and points the search paths there. On that layout the
 * tests go from the parts to the whole: the verdict on an existing default, the text of a new
 * entry, and then the complete step, checked by its result, the files it leaves and what the gio
 * tool reports.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "platform/linux/xdg_scheme_handler.h"
#include "support/process.h"
#include "support/temp_dirs.h"

namespace marlune::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;
using Verdict = XdgSchemeHandler::Verdict;

// `extra` lands after MimeType but still inside the [Desktop Entry] group, so "Hidden=true\n"
// becomes a key of the entry itself. It has to bring its own line break.
std::string entry(const std::string& exec, const std::string& extra = "") {
  return "[Desktop Entry]\nType=Application\nName=X\nExec=" + exec + "\nMimeType=x-scheme-handler/marlune;\n" + extra;
}

// Sets an environment variable for one test; the old value comes back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable changes.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly after a later change, so copying is
  // ruled out.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the fixture passes string
  // literals.
  const char* name_;
  // Empty when the variable was not set at all, which the destructor answers with unsetenv instead
  // of leaving an empty value behind.
  std::optional<std::string> old_;
};

class XdgSchemeHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A CMakeCache.txt beside the program gives both source trees the look of a CMake build
    // folder. installed() gets none, and the verdicts below depend on the contrast: a default that
    // runs another build tree's copy is replaced, one that runs an installed copy stays.
    fs::create_directories(build_ / "build");
    write_file(build_ / "build" / "CMakeCache.txt", "");
    fs::create_directories(other_build_ / "build");
    write_file(other_build_ / "build" / "CMakeCache.txt", "");
    for (const auto& p : {running(), other_copy(), installed(), flatpak()}) make_program(p);
    fs::create_directories(user_apps());
    fs::create_directories(system_apps());
  }
  static void make_program(const fs::path& p) {
    fs::create_directories(p.parent_path());
    write_file(p, "#!/bin/sh\n");
    ::chmod(p.c_str(), 0755);
  }
  fs::path running() const { return build_ / "build" / "marlune"; }
  fs::path other_copy() const { return other_build_ / "build" / "marlune"; }
  fs::path installed() const { return installed_ / "bin" / "marlune"; }
  // What a Flatpak export runs: another program, which hands the link to an application of its own.
  fs::path flatpak() const { return installed_ / "bin" / "flatpak"; }
  fs::path user_apps() const { return dirs_.data() / "applications"; }
  fs::path own_entry() const { return user_apps() / "marlune.desktop"; }
  fs::path system_apps() const { return system_ / "applications"; }
  std::string mimeapps() const { return read_file(dirs_.config() / "mimeapps.list"); }

  // Has to stay the first member: the paths and variables below are initialised from it in
  // declaration order. Destruction runs the other way, so the ScopedEnv members put their
  // variables back before the folders go.
  testing::TempDirs dirs_;
  fs::path build_ = dirs_.root() / "src" / "marlune";
  fs::path other_build_ = dirs_.root() / "src" / "marlune-copy";
  fs::path installed_ = dirs_.root() / "prefix";
  fs::path system_ = dirs_.root() / "system-share";
  // GIO reads no folder of the machine's.
  ScopedEnv data_dirs_{"XDG_DATA_DIRS", system_.string()};
  // The prefix's bin folder comes first, so a bare "marlune" in an Exec line resolves to
  // installed(). The previous PATH stays behind it so that tools such as gio can still be found.
  ScopedEnv path_{"PATH", (installed_ / "bin").string() + ":" + std::getenv("PATH")};
};

// Each case combines an entry of the user's own with a default for the scheme and expects one
// verdict. The last case fixes the priority between two rules: an installed copy as the default
// gives InPlace even though the user hid the own entry. HiddenByUser is expected only where no
// acceptable default exists.
TEST_F(XdgSchemeHandlerTest, OnlyADefaultThatStartsThisProgramOrAnInstalledCopyIsLeftInPlace) {
  const fs::path percent = dirs_.root() / "a%b" / "marlune";
  make_program(percent);
  struct Case {
    std::string_view name;
    std::string own;          // the user's marlune.desktop; empty: none
    std::string by_default;  // the scheme's default entry; empty: none; "own": the user's entry
    Verdict verdict;
    fs::path program = {};  // empty: the running program
  };
  const Case cases[] = {
      {"nothing anywhere", "", "", Verdict::Write},
      {"the default runs this program", "", entry(running().string() + " %u"), Verdict::InPlace},
      {"the default is the user's entry for this program", entry(running().string() + " %u"), "own",
       Verdict::InPlace},
      {"the default is an installed copy", "", entry(installed().string() + " %u"), Verdict::InPlace},
      {"the default is an installed copy found through PATH", "", entry("marlune %u"), Verdict::InPlace},
      {"the default runs another application", "",
       entry(flatpak().string() + " run --command=other org.example.Other @@u %u @@"), Verdict::Write},
      {"the default runs another build tree's copy", "", entry(other_copy().string() + " %u"), Verdict::Write},
      {"the default's program is gone", "", entry("/nowhere/marlune %u"), Verdict::Write},
      {"the default is hidden", "", entry(installed().string() + " %u", "Hidden=true\n"), Verdict::Write},
      {"the default is not an entry", "", "just text", Verdict::Write},
      // Exec must double the "%", and GIO then looks for a program under the doubled name.
      {"the user's entry names a path with %, as Exec must write it",
       entry(dirs_.root().string() + "/a%%b/marlune %u"), "own", Verdict::Write, percent},
      {"the user hid the entry; another application is the default",
       entry(running().string() + " %u", "Hidden=true\n"), entry(flatpak().string() + " run %u"),
       Verdict::HiddenByUser},
      {"the user hid the entry; no default", entry(running().string() + " %u", "Hidden=true\n"), "",
       Verdict::HiddenByUser},
      {"the user hid the entry; an installed copy is the default", entry(running().string() + " %u", "Hidden=true\n"),
       entry(installed().string() + " %u"), Verdict::InPlace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are removed so that no entry from the previous case can sway this one; removing a
    // file that does not exist is not an error.
    fs::remove(own_entry());
    fs::remove(system_apps() / "other.desktop");
    if (!c.own.empty()) write_file(own_entry(), c.own);
    // Stays empty when the scheme has no default, which is a different input from a path to an
    // unusable entry.
    std::optional<fs::path> by_default;
    if (c.by_default == "own") {
      by_default = own_entry();
    } else if (!c.by_default.empty()) {
      by_default = system_apps() / "other.desktop";
      write_file(*by_default, c.by_default);
    }
    const fs::path program = c.program.empty() ? running() : c.program;
    EXPECT_EQ(XdgSchemeHandler::judge(program, by_default, own_entry()), c.verdict);
  }
}

// Covers both directions of the quoting: entry_text must escape a path so that runs_program,
// reading the file back, arrives at the same program. The paths hold blanks, quotes, backslashes
// and shell characters because those are the ones a desktop entry's Exec line has to quote or
// escape.
TEST_F(XdgSchemeHandlerTest, TheWrittenEntryIsOneGioStartsThisProgramFrom) {
  struct Case {
    std::string_view name;
    fs::path program;
  };
  const Case cases[] = {
      {"plain", running()},
      {"blanks and quotes", dirs_.root() / "my build" / "it's \"here\"" / "marlune"},
      {"shell characters", dirs_.root() / "a$b`c\\d;&|<>*?#()~" / "marlune"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_program(c.program);
    auto text = XdgSchemeHandler::entry_text("marlune", c.program);
    ASSERT_TRUE(text) << text.error();
    EXPECT_NE(text->find("\nMimeType=x-scheme-handler/marlune;\n"), std::string::npos) << *text;
    EXPECT_NE(text->find("\nIcon=marlune\n"), std::string::npos) << *text;
    EXPECT_NE(text->find(" %u\n"), std::string::npos) << *text;
    write_file(own_entry(), *text);
    // Read back as the desktop reads it: GIO takes it, and it starts exactly this program.
    EXPECT_TRUE(XdgSchemeHandler::runs_program(own_entry(), c.program)) << *text;
    // The same entry serves as the default and as the user's own one, the state a finished
    // registration leaves, so a second start would have nothing to write.
    EXPECT_EQ(XdgSchemeHandler::judge(c.program, own_entry(), own_entry()), Verdict::InPlace) << *text;
    // With the program deleted the unchanged entry must stop counting, so the answer depends on
    // the disk and not just on the text.
    fs::remove(c.program);
    EXPECT_FALSE(XdgSchemeHandler::runs_program(own_entry(), c.program));
  }

  // No entry that GIO takes can name these; the reason is given.
  struct Refused {
    fs::path program;
    std::string_view why;
  };
  const Refused refused[] = {
      {"relative/marlune", "not absolute"},
      {"/a\nb/marlune", "line break"},
      {dirs_.root() / "a%b" / "marlune", "\"%\""},
      {dirs_.root() / "a%ub" / "marlune", "\"%\""},
      {dirs_.root() / "gone" / "marlune", "GIO does not accept"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.program.string());
    // Only the "%" paths get a real program, so that their refusal cannot come from a missing
    // file. The "gone" path needs the program to be absent, and the first two are refused for
    // their form.
    if (r.why == "\"%\"") make_program(r.program);
    auto text = XdgSchemeHandler::entry_text("marlune", r.program);
    ASSERT_FALSE(text) << *text;
    EXPECT_NE(text.error().find(r.why), std::string::npos) << text.error();
  }
}

TEST_F(XdgSchemeHandlerTest, ASpecialFileNamedLikeAnEntryIsPassedOver) {
  // One FIFO stands where the user's entry belongs and the other serves as the default, so both
  // paths that judge() receives are covered. Opening a FIFO for reading normally blocks until a
  // writer comes.
  ASSERT_EQ(::mkfifo(own_entry().c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((user_apps() / "stuck.desktop").c_str(), 0600), 0);
  // Returns: neither FIFO was opened for a read that never ends.
  EXPECT_EQ(XdgSchemeHandler::judge(running(), user_apps() / "stuck.desktop", own_entry()), Verdict::Write);
}

// The whole start-up step as the desktop sees it: GIO names the default, and `gio mime` reads
// back what was changed.
TEST_F(XdgSchemeHandlerTest, AnotherApplicationAsTheDefaultGivesWayToThisProgram) {
  // The other application's entry is valid and its program exists, so it loses its place for being
  // a different application, not for being broken.
  write_file(user_apps() / "org.example.Other.desktop", entry(flatpak().string() + " run org.example.Other %u"));
  write_file(dirs_.config() / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/marlune=org.example.Other.desktop\n");

  XdgSchemeHandler handler("marlune.desktop");
  auto done = handler.ensure("marlune", running());
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->registered);
  EXPECT_FALSE(done->hidden_by_user);
  EXPECT_EQ(done->entry, own_entry());
  EXPECT_TRUE(XdgSchemeHandler::runs_program(own_entry(), running()));
  // An independent reader checks the result: the gio tool finds the default by itself from the
  // same XDG folders, so agreement shows more than reading our own file back would.
  const auto mime = testing::run_process({"gio", "mime", "x-scheme-handler/marlune"});
  EXPECT_NE(mime.out.find("Default application for"), std::string::npos) << mime.out << mime.err;
  EXPECT_NE(mime.out.find(": marlune.desktop"), std::string::npos) << mime.out << mime.err;
}

TEST_F(XdgSchemeHandlerTest, AHiddenEntryOfTheUsersIsLeftAsItIs) {
  const std::string hidden = entry(running().string() + " %u", "Hidden=true\n");
  write_file(own_entry(), hidden);

  XdgSchemeHandler handler("marlune.desktop");
  auto done = handler.ensure("marlune", running());
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->hidden_by_user);
  EXPECT_FALSE(done->registered);
  EXPECT_EQ(done->entry, own_entry());
  EXPECT_EQ(read_file(own_entry()), hidden);
  // The fixture creates no mimeapps.list, so empty text here shows that no default was recorded.
  // Registering anyway would undo the user's decision to hide the entry.
  EXPECT_EQ(mimeapps(), "");
}

TEST_F(XdgSchemeHandlerTest, AProgramNoEntryCanNameIsRefusedWithTheReason) {
  const fs::path percent = dirs_.root() / "a%b" / "marlune";
  make_program(percent);
  XdgSchemeHandler handler("marlune.desktop");
  auto done = handler.ensure("marlune", percent);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find("holds \"%\""), std::string::npos) << done.error();
  // The refusal must come before anything is written: neither an entry nor a default may be left
  // pointing at a program that cannot be started.
  EXPECT_FALSE(fs::exists(own_entry()));
  EXPECT_EQ(mimeapps(), "");
}

}  // namespace
}  // namespace marlune::platform
