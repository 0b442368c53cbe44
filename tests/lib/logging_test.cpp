#include "lib/logging.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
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

int lowest_free_descriptor() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  return fd;
}

// While it lives no descriptor numbered `limit` or above can be opened.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int limit) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit lower = old_;
    lower.rlim_cur = static_cast<rlim_t>(limit);
    set_ = ::setrlimit(RLIMIT_NOFILE, &lower) == 0;
  }
  ~DescriptorLimit() {
    if (set_) ::setrlimit(RLIMIT_NOFILE, &old_);
  }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  bool set() const { return set_; }

 private:
  rlimit old_{};
  bool set_ = false;
};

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
  auto opened = open_log_file(file, 400, 2);
  ASSERT_TRUE(opened) << opened.error();
  auto sink = *opened;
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

// A rotation whose new file cannot be opened leaves the lines to standard error; the copies it
// kept stay until a later line can open the file again.
TEST(Logging, AFailedReopenAfterARotationKeepsTheKeptCopies) {
  testing::TempDirs dirs;
  const auto file = dirs.root() / "marlune.log";
  const std::string full = std::string(150, 'o') + "\n";
  write_file(file, full);
  write_file(file.string() + ".1", "kept one\n");
  write_file(file.string() + ".2", "kept two\n");
  auto& logger = log::get("marlune_lib::rotation_test");
  // The sink's descriptors are the lowest free ones: once it closes its file, none is left.
  const int first_free = lowest_free_descriptor();
  auto opened = open_log_file(file, 200, 3);
  ASSERT_TRUE(opened) << opened.error();
  auto sink = *opened;
  log::add_sink(sink);
  {
    DescriptorLimit none(first_free);
    ASSERT_TRUE(none.set());
    for (int i = 0; i < 10; ++i) logger.info("while it cannot reopen {:02}", i);
  }
  // One rotation, and no more while the file could not be reopened.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(read_file(file.string() + ".1"), full);
  EXPECT_EQ(read_file(file.string() + ".2"), "kept one\n");
  EXPECT_EQ(read_file(file.string() + ".3"), "kept two\n");

  logger.info("back");
  log::remove_sink(sink);
  sink.reset();
  EXPECT_TRUE(read_file(file).ends_with(" INFO marlune_lib::rotation_test] back\n")) << read_file(file);
  EXPECT_EQ(read_file(file.string() + ".3"), "kept two\n");
}

// In a shared data folder another user could put a link, or a file of theirs, where the log
// goes: the file is used only in a folder of this user's alone, never through a link, and only
// when it is this user's; otherwise one line says that logging goes to standard error only.
TEST(Logging, TheFileIsUsedOnlyInAnOwnerOnlyFolderOfThisUser) {
  constexpr uid_t kOther = 65534;
  struct Case {
    std::string_view name;
    bool needs_root;  // to make something another user's
    std::function<void(const std::filesystem::path& dir, const std::filesystem::path& theirs)> make;
    std::string why;
  };
  const Case cases[] = {
      {"the folder is a link to another folder", false,
       [](const auto& dir, const auto& theirs) {
         std::filesystem::create_directories(theirs);
         std::filesystem::create_directories(dir.parent_path());
         std::filesystem::create_directory_symlink(theirs, dir);
       },
       "cannot be made owner-only"},
      {"the file is a link to another file", false,
       [](const auto& dir, const auto& theirs) {
         std::filesystem::create_directories(dir);
         write_file(theirs / "chosen.txt", "theirs\n");
         std::filesystem::create_symlink(theirs / "chosen.txt", dir / "marlune.log");
       },
       "marlune.log is a symbolic link"},
      {"the folder is another user's", true,
       [](const auto& dir, const auto&) {
         std::filesystem::create_directories(dir);
         ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
         ASSERT_EQ(::chown(dir.c_str(), kOther, kOther), 0);
       },
       "logs belongs to another user"},
      {"the file is another user's", true,
       [](const auto& dir, const auto&) {
         std::filesystem::create_directories(dir);
         write_file(dir / "marlune.log", "theirs\n");
         ASSERT_EQ(::chown((dir / "marlune.log").c_str(), kOther, kOther), 0);
       },
       "marlune.log belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    testing::TempDirs dirs;
    testing::LogCapture logs;
    const auto dir = dirs.data() / "marlune" / "logs";
    const auto theirs = dirs.root() / "theirs";
    c.make(dir, theirs);
    const auto before_in_dir = read_file(dir / "marlune.log");
    init_logger(dir);
    log::app().info("after the start");

    // Nothing of this run reached a file.
    EXPECT_EQ(read_file(dir / "marlune.log"), before_in_dir);
    std::error_code ec;
    for (const auto& f : std::filesystem::recursive_directory_iterator(theirs, ec))
      EXPECT_EQ(read_file(f.path()).find("MarLune started"), std::string::npos) << f.path();
    const auto lines = logs.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_NE(lines[0].find("─── MarLune started ───"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("Log file: "), std::string::npos) << lines[1];
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& l) { return l.find("standard error only") != std::string::npos; }),
              1);
    EXPECT_NE(lines[2].find(" WARN marlune_lib] Logging to standard error only: "), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find(c.why), std::string::npos) << lines[2];
  }
}

}  // namespace
}  // namespace marlune
