#pragma once

// Watches the program's island from outside, as a person would: whether it is on screen, its
// height, and what its pixels show (the red dot of a recording with its spectrum bars, the
// green dot of a pasted result). A thread of its own looks every 30 ms, so a short-lived view
// is seen whatever the test is waiting for meanwhile.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/x_window_shot.h"

namespace marlune::testing {

inline constexpr int kIslandWidth = 428;

struct IslandFrame {
  enum class View { Hidden, Recording, Done, Other };
  View view = View::Hidden;
  int x = 0, y = 0, height = 0;
  // Spectrum bar pixels per column, and the tallest bar.
  std::vector<int> bars;
  int tallest_bar = 0;
  std::chrono::system_clock::time_point seen;
};

// What the pixels of an island capture show.
IslandFrame read_island(const WindowImage& image);

class IslandWatch {
 public:
  explicit IslandWatch(std::string display);
  ~IslandWatch();
  IslandWatch(const IslandWatch&) = delete;
  IslandWatch& operator=(const IslandWatch&) = delete;

  // Any thread. Every frame seen so far, oldest first.
  std::vector<IslandFrame> frames() const;
  // Waits at most `timeout` for a frame after the `from`-th that satisfies `pred`; its index.
  std::optional<std::size_t> wait(const std::function<bool(const IslandFrame&)>& pred, std::size_t from,
                                   std::chrono::milliseconds timeout) const;
  // Saves the latest capture of `view` (with the tallest bars for a recording); false when none.
  bool save(IslandFrame::View view, const std::filesystem::path& file) const;

 private:
  void run();
  std::string display_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stop_ = false;
  std::vector<IslandFrame> frames_;
  std::map<IslandFrame::View, std::pair<int, WindowImage>> kept_;
  std::thread thread_;
};

}  // namespace marlune::testing
