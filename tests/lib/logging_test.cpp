#include "lib/logging.h"

#include <regex>

#include <gtest/gtest.h>

#include "common/log.h"
#include "support/log_capture.h"
#include "support/temp_dirs.h"

namespace marlune {
namespace {

using testing::read_file;
using testing::write_file;

TEST(Logging, RotatesOnlyAboveFiveMebibytes) {
  struct Case {
    std::uintmax_t size;
    bool rotated;
  };
  for (const Case c : {Case{5'242'880, false}, Case{5'242'881, true}}) {
    SCOPED_TRACE(c.size);
    testing::TempDirs dirs;
    auto file = dirs.root() / "marlune.log";
    write_file(dirs.root() / "marlune.log.old", "older");
    write_file(file, std::string(c.size, 'x'));
    rotate_if_large(file);
    EXPECT_EQ(std::filesystem::exists(file), !c.rotated);
    EXPECT_EQ(std::filesystem::file_size(dirs.root() / "marlune.log.old"), c.rotated ? c.size : 5u);
  }
}

TEST(Logging, LineFormatAndTargetLevels) {
  testing::LogCapture logs;
  log::get("marlune_lib::audio::capture").debug("dbg {}", 1);
  log::get("marlune_libx").debug("hidden");
  log::get("curl").debug("hidden too");
  log::get("curl").warn("shown");
  log::app().error("bad");
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::regex line(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (DEBUG|WARN|ERROR) [a-z_:]+\] .*$)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_NE(lines[0].find(" DEBUG marlune_lib::audio::capture] dbg 1"), std::string::npos);
  EXPECT_NE(lines[1].find(" WARN curl] shown"), std::string::npos);
  EXPECT_NE(lines[2].find(" ERROR marlune_lib] bad"), std::string::npos);
}

TEST(Logging, StartWritesTheFirstTwoLinesToTheFile) {
  testing::TempDirs dirs;
  auto dir = dirs.data() / "marlune" / "logs";
  auto file = init_logger(dir);
  EXPECT_EQ(file, dir / "marlune.log");
  auto text = read_file(file);
  auto first = text.substr(0, text.find('\n'));
  auto second = text.substr(first.size() + 1, text.find('\n', first.size() + 1) - first.size() - 1);
  EXPECT_TRUE(first.ends_with(" INFO marlune_lib] ─── MarLune started ───")) << first;
  EXPECT_TRUE(second.ends_with(" INFO marlune_lib] Log file: " + file.string())) << second;
}

}  // namespace
}  // namespace marlune
