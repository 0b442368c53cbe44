#pragma once

#include <memory>

#include "platform/desktop_entries.h"

namespace marlune::platform::linux {

// The entries GIO finds in the XDG data folders. GIO's application monitor marks them stale when a
// folder changes; the next lookup reads them again.
class GioDesktopEntries final : public DesktopEntries {
 public:
  // Main thread: the monitor reports on the main loop's context.
  static std::shared_ptr<GioDesktopEntries> create();
  ~GioDesktopEntries() override;
  GioDesktopEntries(const GioDesktopEntries&) = delete;
  GioDesktopEntries& operator=(const GioDesktopEntries&) = delete;

  std::optional<DesktopEntry> find(std::string_view wm_class, std::string_view executable) override;

  // Shared with the monitor's callback.
  struct State;

 private:
  GioDesktopEntries();
  std::shared_ptr<State> state_;
  void* monitor_ = nullptr;  // GAppInfoMonitor
  unsigned long handler_ = 0;
};

}  // namespace marlune::platform::linux
