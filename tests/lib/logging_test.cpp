#include "lib/logging.h"

#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "common/log.h"
#include "support/log_capture.h"
#include "support/temp_dirs.h"

namespace marlune {
namespace {

using testing::read_file;
using testing::write_file;

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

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

// The lines hold window titles, e-mail addresses and hotwords: the folder and every log file are
// the owner's alone, also when an earlier run left them wider.
TEST(Logging, TheFolderAndItsFilesAreOwnerOnly) {
  struct Case {
    std::string_view name;
    bool existing;  // folder and files left 0755/0644 by an earlier run
  };
  for (const Case c : {Case{"fresh", false}, Case{"left wide", true}}) {
    SCOPED_TRACE(c.name);
    testing::TempDirs dirs;
    const auto dir = dirs.data() / "marlune" / "logs";
    if (c.existing) {
      std::filesystem::create_directories(dir);
      ::chmod(dir.c_str(), 0755);
      for (auto name : {"marlune.log", "marlune.log.old", "marlune.log.1", "marlune.log.5"}) {
        write_file(dir / name, "earlier\n");
        ::chmod((dir / name).c_str(), 0644);
      }
    }
    const auto file = init_logger(dir);
    log::app().info("hello");
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_NE(read_file(file).find(" INFO marlune_lib] hello"), std::string::npos);
    if (c.existing) {
      for (auto name : {"marlune.log.old", "marlune.log.1", "marlune.log.5"}) EXPECT_EQ(mode_of(dir / name), 0600u) << name;
    }
  }
}

// While the program runs the file is moved aside by size; the newest copies stay, each whole
// lines, none past the limit, and no line between the oldest kept and the newest is lost.
TEST(Logging, RunningRotationBySizeKeepsTheNewestCopies) {
  testing::TempDirs dirs;
  const auto file = dirs.root() / "marlune.log";
  write_file(file, std::string(150, 'o') + "\n");
  auto sink = open_log_file(file, 400, 2);
  ASSERT_TRUE(sink);
  log::add_sink(sink);
  for (int i = 0; i < 40; ++i) log::get("marlune_lib::rotation_test").info("line {:02}", i);
  log::remove_sink(sink);
  sink.reset();

  const auto one = file.string() + ".1";
  const auto two = file.string() + ".2";
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".3"));
  std::string all;
  for (const auto& p : {std::filesystem::path(two), std::filesystem::path(one), file}) {
    SCOPED_TRACE(p.string());
    ASSERT_TRUE(std::filesystem::exists(p));
    EXPECT_LE(std::filesystem::file_size(p), 400u);
    EXPECT_EQ(mode_of(p), 0600u);
    const auto text = read_file(p);
    EXPECT_TRUE(text.ends_with("\n"));
    all += text;
  }
  // From the first kept line on, every line is there, in order, up to the last.
  const std::regex numbered(R"(line (\d\d)\n)");
  std::vector<int> seen;
  for (auto it = std::sregex_iterator(all.begin(), all.end(), numbered); it != std::sregex_iterator(); ++it)
    seen.push_back(std::stoi((*it)[1]));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 39);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] + 1);
}

}  // namespace
}  // namespace marlune
