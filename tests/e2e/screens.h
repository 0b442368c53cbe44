#pragma once

// The looks a screenshot test walks through, each a scheme and a language of the system, and
// the folder the screenshots go to.

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace marlune::testing {

struct Look {
  std::string_view scheme;
  const char* gtk_theme;
  std::string_view lang;
  const char* locale;

  std::string name() const { return std::string(scheme) + "-" + std::string(lang); }
  // Sets the environment the program started next runs in.
  void apply() const {
    setenv("GTK_THEME", gtk_theme, 1);
    setenv("LANG", locale, 1);
    setenv("LANGUAGE", std::string(lang).c_str(), 1);
  }
};

inline const std::vector<Look>& every_look() {
  static const std::vector<Look> looks = {{"light", "Adwaita", "en", "en_US.UTF-8"},
                                          {"dark", "Adwaita:dark", "en", "en_US.UTF-8"},
                                          {"light", "Adwaita", "zh", "zh_CN.UTF-8"},
                                          {"dark", "Adwaita:dark", "zh", "zh_CN.UTF-8"}};
  return looks;
}

// A walk takes one look per case, named "light_en" and so on, so CTest runs the looks side by side.
inline std::string look_name(const ::testing::TestParamInfo<Look>& info) {
  return std::string(info.param.scheme) + "_" + std::string(info.param.lang);
}
inline void PrintTo(const Look& look, std::ostream* out) { *out << look.name(); }

inline void forget_look() {
  for (const char* v : {"GTK_THEME", "LANG", "LANGUAGE"}) unsetenv(v);
}

// build/screens/, created when missing.
inline std::filesystem::path screens_dir(const std::filesystem::path& build_dir) {
  auto dir = build_dir / "screens";
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace marlune::testing
