#pragma once

// Watches the keyboard focus as the application in front lives it: the FocusOut events its window
// receives (those of detail NotifyPointer are no focus change), and every other window that was
// the active one (_NET_ACTIVE_WINDOW, as the property changes) or held the X focus (read every
// 20 ms). A thread and a display connection of its own. Also: the menus a window manager shows
// (override-redirect windows on screen).

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace marlune::testing {

class FocusWatch {
 public:
  FocusWatch(const std::string& display, unsigned long window);
  ~FocusWatch();
  FocusWatch(const FocusWatch&) = delete;
  FocusWatch& operator=(const FocusWatch&) = delete;

  // Any thread; since the start or the last clear(), with everything the server sent before the
  // call read. "FocusOut <mode> <detail>" for each.
  std::vector<std::string> focus_outs() const;
  // Windows but the watched one (or its inferiors) that were active or focused, as "0x..." texts
  // with " pid N" when the window or one it is in names its process; "none" for no focus at all.
  std::set<std::string> elsewhere() const;
  // Reads everything the server sent so far, then forgets it.
  void clear();
  // Whether another client holds the keyboard now, as the window's focus events tell: known
  // without a grab of our own, which the window would see.
  bool grabbed() const;

 private:
  void run();
  // Waits for a whole look of the thread's that began after the call.
  void settle() const;
  std::string display_;
  unsigned long window_;
  mutable std::mutex mu_;
  std::vector<std::string> outs_;
  std::set<std::string> elsewhere_;
  bool grabbed_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> looks_{0};
  std::thread thread_;
};

// The override-redirect windows on screen now (menus, tooltips, popups), by id.
std::set<unsigned long> mapped_popups(const std::string& display);

}  // namespace marlune::testing
