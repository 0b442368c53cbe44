#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop_entries.h"

namespace marlune::testing {

// Installed entries the test lists, each found by its class or its program (exact, any case of
// the class); every lookup is recorded.
class FakeDesktopEntries final : public platform::DesktopEntries {
 public:
  struct Installed {
    std::string wm_class;  // lower-cased
    std::string program;   // a file name
    platform::DesktopEntry entry;
  };

  std::optional<platform::DesktopEntry> find(std::string_view wm_class, std::string_view executable) override {
    std::lock_guard lock(mutex_);
    std::string cls(wm_class);
    for (auto& c : cls) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    lookups.emplace_back(std::string(wm_class) + "|" + std::string(executable));
    for (const auto& i : installed)
      if ((!cls.empty() && i.wm_class == cls) ||
          (!executable.empty() && !i.program.empty() && executable.ends_with("/" + i.program)))
        return i.entry;
    return std::nullopt;
  }

  std::vector<Installed> installed;
  std::vector<std::string> lookups;

 private:
  std::mutex mutex_;
};

}  // namespace marlune::testing
