#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace marlune::testing {

// A fresh folder with HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR pointed into it;
// the old values come back and the folder goes away on destruction.
class TempDirs {
 public:
  TempDirs();
  ~TempDirs();
  TempDirs(const TempDirs&) = delete;
  TempDirs& operator=(const TempDirs&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path config() const { return root_ / "config"; }
  std::filesystem::path data() const { return root_ / "data"; }
  std::filesystem::path runtime() const { return root_ / "runtime"; }
  // <config>/marlune
  std::filesystem::path app_config() const { return config() / "marlune"; }

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Reads a whole file; empty when missing.
std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view text);

}  // namespace marlune::testing
