#pragma once

// A program's top-level window as the X server has it, and its pixels as the compositor gets
// them, for tests that look at what a person would see.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace marlune::testing {

struct MappedWindow {
  unsigned long xid = 0;
  int x = 0, y = 0;  // root coordinates
  int width = 0, height = 0;
};

// The first viewable window `width` wide (and `height` high unless 0) below the root, over a
// connection of its own; nothing when there is none.
std::optional<MappedWindow> find_mapped_window(const std::string& display, int width, int height = 0);

// Straight-alpha 0xAARRGGBB pixels, row by row.
struct WindowImage {
  int width = 0, height = 0;
  int depth = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// The window's own pixels with their alpha; nothing when it cannot be read (e.g. it was unmapped).
std::optional<WindowImage> capture_window(const std::string& display, const MappedWindow& window);
// Writes a PNG; false on failure.
bool save_png(const WindowImage& image, const std::filesystem::path& file);

}  // namespace marlune::testing
