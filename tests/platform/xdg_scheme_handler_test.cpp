#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/linux/xdg_scheme_handler.h"
#include "support/temp_dirs.h"

namespace marlune::platform {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

std::string entry(const std::string& exec, const std::string& mime = "x-scheme-handler/marlune;",
                  const std::string& extra = "") {
  return "[Desktop Entry]\nType=Application\nName=X\nExec=" + exec + "\nMimeType=" + mime + "\n" + extra;
}

class XdgSchemeHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(build_ / "build");
    write_file(build_ / "build" / "CMakeCache.txt", "");
    fs::create_directories(other_build_ / "build");
    write_file(other_build_ / "build" / "CMakeCache.txt", "");
    fs::create_directories(installed_ / "bin");
    for (const auto& p : {running(), other_copy(), installed()}) make_program(p);
  }
  static void make_program(const fs::path& p) {
    fs::create_directories(p.parent_path());
    write_file(p, "#!/bin/sh\n");
    ::chmod(p.c_str(), 0755);
  }
  fs::path running() const { return build_ / "build" / "marlune"; }
  fs::path other_copy() const { return other_build_ / "build" / "marlune"; }
  fs::path installed() const { return installed_ / "bin" / "marlune"; }
  fs::path user_apps() const { return dirs_.data() / "applications"; }
  fs::path system_apps() const { return system_ / "applications"; }
  bool needs() const {
    return XdgSchemeHandler::needs_entry("marlune.desktop", "marlune", running(), dirs_.data(), {system_});
  }

  testing::TempDirs dirs_;
  fs::path build_ = dirs_.root() / "src" / "marlune";
  fs::path other_build_ = dirs_.root() / "src" / "marlune-copy";
  fs::path installed_ = dirs_.root() / "prefix";
  fs::path system_ = dirs_.root() / "system-share";
};

TEST_F(XdgSchemeHandlerTest, WritesAnEntryOnlyWhenNoneRunsAProgramThatIsThere) {
  struct Case {
    std::string_view name;
    std::string user;    // the user's marlune.desktop; empty: none
    std::string system;  // an entry in another data folder; empty: none
    bool needs;
  };
  const Case cases[] = {
      {"nothing anywhere", "", "", true},
      {"an installed entry", "", entry(installed().string() + " %u"), false},
      {"an installed entry found through PATH", "", entry("sh %u"), false},
      {"an installed entry whose program is gone", "", entry("/nowhere/marlune %u"), true},
      {"a hidden entry", "", entry(installed().string() + " %u", "x-scheme-handler/marlune;", "Hidden=true\n"), true},
      {"an entry of other types only", "", entry(installed().string() + " %u", "x-scheme-handler/https;text/html;"), true},
      {"not an entry", "", "just text", true},
      {"the user's entry names this program", entry(running().string() + " %u"), "", false},
      {"the user's entry names an installed program", entry(installed().string() + " %u"), "", false},
      {"the user's entry names another build tree", entry(other_copy().string() + " %u"), "", true},
      {"the user's entry names a gone program, though one is installed", entry("/nowhere/marlune %u"),
       entry(installed().string() + " %u"), true},
      {"the user's entry of other types; one is installed", entry(other_copy().string(), "text/plain;"),
       entry(installed().string() + " %u"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(user_apps());
    fs::remove_all(system_apps());
    fs::create_directories(user_apps());
    fs::create_directories(system_apps());
    if (!c.user.empty()) write_file(user_apps() / "marlune.desktop", c.user);
    if (!c.system.empty()) write_file(system_apps() / "org.example.Marlune.desktop", c.system);
    EXPECT_EQ(needs(), c.needs);
  }
}

TEST_F(XdgSchemeHandlerTest, TheWrittenEntryRunsThisProgramWhateverItsPath) {
  struct Case {
    std::string_view name;
    fs::path program;
  };
  const Case cases[] = {
      {"plain", running()},
      {"blanks and quotes", dirs_.root() / "my build" / "it's \"here\"" / "marlune"},
      {"shell and field characters", dirs_.root() / "a$b`c\\d%u;&" / "marlune"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_program(c.program);
    auto text = XdgSchemeHandler::entry_text("marlune", c.program);
    ASSERT_TRUE(text) << text.error();
    EXPECT_NE(text->find("\nMimeType=x-scheme-handler/marlune;\n"), std::string::npos) << *text;
    EXPECT_NE(text->find("\nIcon=marlune\n"), std::string::npos) << *text;
    EXPECT_NE(text->find(" %u\n"), std::string::npos) << *text;
    fs::remove_all(user_apps());
    fs::create_directories(user_apps());
    write_file(user_apps() / "marlune.desktop", *text);
    // Read back as the desktop reads it: it names exactly this program, so nothing is to be done.
    EXPECT_FALSE(XdgSchemeHandler::needs_entry("marlune.desktop", "marlune", c.program, dirs_.data(), {})) << *text;
    fs::remove(c.program);
    EXPECT_TRUE(XdgSchemeHandler::needs_entry("marlune.desktop", "marlune", c.program, dirs_.data(), {}));
  }
  EXPECT_FALSE(XdgSchemeHandler::entry_text("marlune", "relative/marlune"));
  EXPECT_FALSE(XdgSchemeHandler::entry_text("marlune", "/a\nb/marlune"));
}

TEST_F(XdgSchemeHandlerTest, ASpecialFileNamedLikeAnEntryIsPassedOver) {
  fs::create_directories(user_apps());
  ASSERT_EQ(::mkfifo((user_apps() / "marlune.desktop").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((user_apps() / "stuck.desktop").c_str(), 0600), 0);
  EXPECT_TRUE(needs());  // returns: neither FIFO was opened for a read that never ends
}

}  // namespace
}  // namespace marlune::platform
