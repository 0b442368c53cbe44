// Its own program: GIO reads the XDG data folders once per process.

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/linux/gio_desktop_entries.h"
#include "support/temp_dirs.h"

namespace marlune::platform::linux {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::write_file;

// `lines` is appended to the [Desktop Entry] group, so it must hold whole key lines, each with its
// newline. The id, suffix included, doubles as the Name.
void write_entry(const fs::path& folder, const std::string& id, const std::string& lines) {
  fs::create_directories(folder);
  write_file(folder / id, "[Desktop Entry]\nType=Application\nName=" + id + "\n" + lines);
}

TEST(GioDesktopEntries, FindsByClassIdOrProgramAndRereadsAChangedFolder) {
  testing::TempDirs dirs;
  const fs::path system = dirs.root() / "system";
  // GIO looks for entries in the "applications" folder below each data folder, so the variable
  // names the parent.
  const fs::path apps = system / "applications";
  ::setenv("XDG_DATA_DIRS", system.c_str(), 1);
  // The file must exist and be executable, because the editor's entry names it in TryExec and GIO
  // drops an entry whose TryExec cannot be run.
  const fs::path program = dirs.root() / "bin" / "probe-editor";
  write_file(program, "#!/bin/sh\n");
  ::chmod(program.c_str(), 0755);
  write_entry(apps, "probe-term.desktop", "Exec=true\nStartupWMClass=ProbeTerm\nCategories=System;TerminalEmulator;\n");
  write_entry(apps, "probe-mail.desktop", "Exec=true\nCategories=Network;Email;\n");
  write_entry(apps, "probe-editor.desktop",
              "Exec=" + program.string() + " %F\nTryExec=" + program.string() + "\nCategories=Development;IDE;\n");
  // An entry whose program is missing is not installed.
  write_entry(apps, "probe-gone.desktop", "Exec=true\nTryExec=/nonexistent/gone\nStartupWMClass=Gone\n");

  // Created only after the variable is set and the entries are written, since GIO keeps the data
  // folders it read first.
  auto entries = GioDesktopEntries::create();
  struct Case {
    std::string_view name, wm_class, executable;
    std::optional<DesktopEntry> expected;
  };
  // "Probe-Mail" matches probe-mail.desktop without its suffix and in any case. "Unnamed" matches
  // no class or id, so the program decides, by file name alone: /opt/elsewhere/probe-editor finds
  // the entry whose program lies in the test's own bin folder. "Gone" equals a StartupWMClass, yet
  // finds nothing because that entry is not installed.
  const Case cases[] = {
      {"StartupWMClass, any case", "probeterm", "", DesktopEntry{"probe-term.desktop", {"System", "TerminalEmulator"}}},
      {"the entry's id", "Probe-Mail", "", DesktopEntry{"probe-mail.desktop", {"Network", "Email"}}},
      {"the window's program", "Unnamed", "/opt/elsewhere/probe-editor",
       DesktopEntry{"probe-editor.desktop", {"Development", "IDE"}}},
      {"no program installed", "Gone", "", std::nullopt},
      {"nothing matches", "Other", "/usr/bin/other", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(entries->find(c.wm_class, c.executable), c.expected);
  }

  // A new entry counts once GIO has seen the folder change.
  write_entry(apps, "probe-later.desktop", "Exec=true\nStartupWMClass=Later\nCategories=Office;\n");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::optional<DesktopEntry> later;
  while (!later && std::chrono::steady_clock::now() < deadline) {
    // GIO reports folder changes through the main context, and no main loop runs here, so the
    // pending events are dispatched by hand. FALSE keeps the call from blocking when there are
    // none.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    later = entries->find("Later", "");
    if (!later) std::this_thread::sleep_for(20ms);
  }
  // If the deadline passes first, `later` is still empty and this comparison fails, so the loop
  // needs no check of its own.
  EXPECT_EQ(later, (DesktopEntry{"probe-later.desktop", {"Office"}}));
  ::unsetenv("XDG_DATA_DIRS");
}

}  // namespace
}  // namespace marlune::platform::linux
