#pragma once

// The installed applications' desktop entries: what the desktop says an application is, for the
// applications that the program's own tables do not name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marlune::platform {

struct DesktopEntry {
  std::string id;                       // "org.gnome.Terminal.desktop"
  std::vector<std::string> categories;  // "System", "TerminalEmulator", ...
  bool operator==(const DesktopEntry&) const = default;
};

class DesktopEntries {
 public:
  virtual ~DesktopEntries() = default;
  // Any thread; a lookup in memory, but for the first call and the first after the data folders
  // changed, which read the entries again. The entry of an application by its window's WM_CLASS
  // class (StartupWMClass, else the entry's id), else by the program its window's process runs
  // (the file name of TryExec or of Exec's program). Nothing when no entry matches.
  virtual std::optional<DesktopEntry> find(std::string_view wm_class, std::string_view executable) = 0;
};

}  // namespace marlune::platform
