/*
 * Checks which environment a scheme handler inherits when it is started through GIO. The test
 * builds a private desktop setup in temporary folders: a script, a desktop entry that runs it, and
 * a mimeapps.list that makes the entry the scheme's default. Opening a URL then runs the script,
 * and the environment it dumps to a file is compared with what was set here.
 */
#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/linux/gio_url_opener.h"
#include "support/process.h"
#include "support/temp_dirs.h"

namespace marlune::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The scheme's handler is a script that writes the environment it was started with.
TEST(GioUrlOpener, TheHandlerStartsWithoutTheWithheldVariablesAndWithTheRest) {
  testing::TempDirs dirs;
  const fs::path seen = dirs.root() / "env.txt";
  const fs::path script = dirs.root() / "handler.sh";
  // The dump is written under a .part name and renamed when complete, so a reader that waits for
  // the final name cannot see half of it.
  write_file(script, "#!/bin/sh\nenv > '" + seen.string() + ".part' && mv '" + seen.string() + ".part' '" +
                         seen.string() + "'\n");
  ::chmod(script.c_str(), 0755);
  fs::create_directories(dirs.data() / "applications");
  write_file(dirs.data() / "applications" / "envprobe.desktop",
             "[Desktop Entry]\nType=Application\nName=Probe\nExec=" + script.string() +
                 " %u\nMimeType=x-scheme-handler/envprobe;\n");
  fs::create_directories(dirs.config());
  write_file(dirs.config() / "mimeapps.list", "[Default Applications]\nx-scheme-handler/envprobe=envprobe.desktop\n");
  ::setenv("WITHHELD_PROBE", "1", 1);
  ::setenv("KEPT_PROBE", "1", 1);
  // A development run's addresses: withheld whatever list the opener is given.
  const char* own[] = {"MARLUNE_DEV_SERVER", "MARLUNE_SUPABASE_URL", "MARLUNE_SITE_URL", "MARLUNE_SERVER_URL"};
  for (const char* name : own) ::setenv(name, "http://127.0.0.1:1", 1);

  GioUrlOpener opener({"WITHHELD_PROBE"});
  auto opened = opener.open("envprobe://x");
  ::unsetenv("WITHHELD_PROBE");
  ::unsetenv("KEPT_PROBE");
  for (const char* name : own) ::unsetenv(name);
  ASSERT_TRUE(opened) << opened.error();
  // A successful open does not mean that the script has finished, so the file is polled for.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(seen); }));
  const std::string env = read_file(seen);
  EXPECT_NE(env.find("KEPT_PROBE=1"), std::string::npos) << env;
  EXPECT_EQ(env.find("WITHHELD_PROBE"), std::string::npos) << env;
  // Searching for the prefix covers all four addresses at once.
  EXPECT_EQ(env.find("MARLUNE_"), std::string::npos) << env;
}

}  // namespace
}  // namespace marlune::platform
