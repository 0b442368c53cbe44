// Core modules reach the operating system through the interfaces in src/platform; only the
// wiring in src/lib (and factories in src/platform) may name a Linux implementation.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

TEST(PlatformBoundary, CoreModulesNameNoLinuxImplementation) {
  const std::filesystem::path src = MARLUNE_SOURCE_DIR;
  const std::string_view modules[] = {"audio",   "settings", "analytics", "permissions", "hotkey",
                                      "context", "injection", "api",      "history",     "hotword",
                                      "styles",  "auth",      "common"};
  for (auto module : modules) {
    SCOPED_TRACE(module);
    ASSERT_TRUE(std::filesystem::is_directory(src / module));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(src / module)) {
      const auto ext = entry.path().extension();
      if (ext != ".h" && ext != ".cpp") continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      for (std::string_view needle : {"#include \"platform/linux/", "#include <platform/linux/"}) {
        EXPECT_EQ(text.str().find(needle), std::string::npos) << entry.path().lexically_relative(src);
      }
    }
  }
}

}  // namespace
