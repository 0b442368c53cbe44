/*
 * Samples a window from a background thread and turns each look into a frame, judged by counting
 * coloured pixels. Frames are only appended, so an index returned by a wait stays valid for later
 * calls. One mutex guards the frames, the kept captures and the stop flag, and one condition
 * variable announces both new frames and the stop.
 */
#include "e2e/island_watch.h"

#include <algorithm>

namespace marlune::testing {
namespace {

using namespace std::chrono_literals;

struct Rgba {
  int r, g, b, a;
};
// Unpacks 0xAARRGGBB: 0xffff6b6b gives r 255, g 107, b 107, a 255.
Rgba rgba(std::uint32_t p) {
  return {static_cast<int>(p >> 16 & 0xff), static_cast<int>(p >> 8 & 0xff), static_cast<int>(p & 0xff),
          static_cast<int>(p >> 24)};
}

// The phase dots (red #ff6b6b while recording, green #67c489 once pasted) even at the faintest
// of their pulse, and the spectrum's blue bars; the capsule, its text and its border are grey,
// white or tinted only faintly.
bool red_dot(Rgba c) { return c.a >= 200 && c.r >= 200 && c.r - c.g >= 60 && c.r - c.b >= 60; }
bool green_dot(Rgba c) { return c.a >= 200 && c.g - c.r >= 50 && c.g - c.b >= 30; }
bool bar(Rgba c) { return c.a >= 200 && c.b >= 180 && c.b - c.r >= 25 && c.b - c.g >= 10; }

}  // namespace

IslandFrame read_island(const WindowImage& image) {
  IslandFrame f;
  f.height = image.height;
  f.bars.assign(static_cast<std::size_t>(image.width), 0);
  int red = 0, green = 0;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const Rgba c = rgba(image.at(x, y));
      red += red_dot(c);
      green += green_dot(c);
      if (bar(c)) ++f.bars[static_cast<std::size_t>(x)];
    }
  }
  // Needs an image at least one column wide, since the maximum of an empty range cannot be
  // dereferenced.
  f.tallest_bar = *std::max_element(f.bars.begin(), f.bars.end());
  // Red wins if both colours reach 8 pixels. Hidden never comes from here; it is the default of a
  // frame without a capture.
  f.view = red >= 8 ? IslandFrame::View::Recording : green >= 8 ? IslandFrame::View::Done : IslandFrame::View::Other;
  return f;
}

IslandWatch::IslandWatch(std::string display) : display_(std::move(display)), thread_([this] { run(); }) {}

IslandWatch::~IslandWatch() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void IslandWatch::run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    // Capturing runs unlocked, so readers are not held up by it.
    lock.unlock();
    IslandFrame f;
    std::optional<WindowImage> image;
    if (auto w = find_mapped_window(display_, kIslandWidth)) {
      // Unmapped between the look and the capture: hidden.
      if ((image = capture_window(display_, *w))) {
        f = read_island(*image);
        f.x = w->x;
        f.y = w->y;
      }
    }
    f.seen = std::chrono::system_clock::now();
    lock.lock();
    if (image && f.view != IslandFrame::View::Hidden) {
      auto& kept = kept_[f.view];
      // With tallest bars of 12, 9, 12 the third recording is kept; other views always take the
      // newest.
      if (f.view != IslandFrame::View::Recording || f.tallest_bar >= kept.first) kept = {f.tallest_bar, *image};
    }
    frames_.push_back(std::move(f));
    cv_.notify_all();
    cv_.wait_for(lock, 30ms, [this] { return stop_; });
  }
}

std::vector<IslandFrame> IslandWatch::frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

std::optional<std::size_t> IslandWatch::wait(const std::function<bool(const IslandFrame&)>& pred, std::size_t from,
                                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  std::optional<std::size_t> found;
  // Each wake-up rescans from `from` itself, inclusive. The predicate runs with the mutex held, so
  // it must not call back into this object.
  cv_.wait_for(lock, timeout, [&] {
    for (std::size_t i = from; i < frames_.size() && !found; ++i)
      if (pred(frames_[i])) found = i;
    return found.has_value();
  });
  return found;
}

bool IslandWatch::save(IslandFrame::View view, const std::filesystem::path& file) const {
  std::lock_guard lock(mu_);
  auto it = kept_.find(view);
  return it != kept_.end() && save_png(it->second.second, file);
}

}  // namespace marlune::testing
