/*
 * Finds a program's window on an X display, copies its pixels and writes them as a PNG. A test
 * passes the MappedWindow from find_mapped_window to capture_window, and the resulting WindowImage
 * to save_png. The two X functions run through with_display, which opens a connection for the one
 * call and swaps Xlib's error handler meanwhile. That handler is shared by the whole process, so
 * these calls must not overlap with other threads' use of it.
 */
#include "support/x_window_shot.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>

// Last: Xlib's macros clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace marlune::testing {
namespace {

// Xlib ignores the returned value; what matters is that this returns, as the default handler ends
// the process.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// A window can vanish between listing and querying it: errors are ignored while `fn` runs.
template <class Fn>
auto with_display(const std::string& display, Fn fn) -> decltype(fn(static_cast<Display*>(nullptr))) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return {};
  auto previous = XSetErrorHandler(ignore_x_error);
  auto out = fn(d);
  // Errors arrive asynchronously, so the sync collects those still pending while they are ignored;
  // restoring the handler first would pass them to the previous one.
  XSync(d, False);
  XSetErrorHandler(previous);
  XCloseDisplay(d);
  return out;
}

}  // namespace

// Searches depth first from the root, which itself never matches. XQueryTree lists children from
// bottom to top and the last one pushed is popped first, so upper windows are tried before lower
// siblings.
std::optional<MappedWindow> find_mapped_window(const std::string& display, int width, int height) {
  return with_display(display, [&](Display* d) -> std::optional<MappedWindow> {
    std::vector<Window> stack = {DefaultRootWindow(d)};
    while (!stack.empty()) {
      const Window w = stack.back();
      stack.pop_back();
      XWindowAttributes a;
      if (w != DefaultRootWindow(d) && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable && a.width == width &&
          (height == 0 || a.height == height)) {
        int x = 0, y = 0;
        Window child;
        // The attributes give a position relative to the parent, which may be a window manager's
        // frame, so the window's origin is translated to root coordinates.
        XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
        return MappedWindow{w, x, y, a.width, a.height};
      }
      Window root, parent;
      Window* children = nullptr;
      unsigned n = 0;
      if (XQueryTree(d, w, &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n; ++i) stack.push_back(children[i]);
        if (children) XFree(children);
      }
    }
    return std::nullopt;
  });
}

std::optional<WindowImage> capture_window(const std::string& display, const MappedWindow& window) {
  return with_display(display, [&](Display* d) -> std::optional<WindowImage> {
    XImage* image = XGetImage(d, window.xid, 0, 0, window.width, window.height, AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    std::optional<WindowImage> out;
    // Other pixel sizes are not converted and leave the result empty.
    if (image->bits_per_pixel == 32) {
      out.emplace();
      out->width = window.width;
      out->height = window.height;
      out->depth = image->depth;
      out->pixels.reserve(static_cast<std::size_t>(window.width) * window.height);
      // At depth 24 the top byte carries no alpha, so those pixels count as opaque.
      const bool argb = image->depth == 32;
      for (int y = 0; y < window.height; ++y) {
        for (int x = 0; x < window.width; ++x) {
          const unsigned long p = XGetPixel(image, x, y);
          const std::uint32_t a = argb ? (p >> 24) & 0xff : 0xff;
          // Premultiplied in the window; straight here.
          auto channel = [&](int shift) -> std::uint32_t {
            // With alpha 128, a stored 64 becomes 64 * 255 / 128 = 127. The cap holds a channel
            // larger than its alpha at 255, and alpha 0 gives 0 instead of a division by zero.
            return a ? std::min<std::uint32_t>(255, static_cast<std::uint32_t>((p >> shift) & 0xff) * 255 / a) : 0;
          };
          out->pixels.push_back(a << 24 | channel(16) << 16 | channel(8) << 8 | channel(0));
        }
      }
    }
    XDestroyImage(image);
    return out;
  });
}

bool save_png(const WindowImage& image, const std::filesystem::path& file) {
  if (image.width <= 0 || image.height <= 0) return false;
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height);
  if (!pixbuf) return false;
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  // Rows may be padded, so the offset uses the stride rather than width * 4.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const std::uint32_t p = image.at(x, y);
      guchar* out = pixels + y * stride + x * 4;
      // The pixbuf wants bytes in the order R, G, B, A: 0x80FF2010 is stored as FF 20 10 80.
      out[0] = static_cast<guchar>(p >> 16);
      out[1] = static_cast<guchar>(p >> 8);
      out[2] = static_cast<guchar>(p);
      out[3] = static_cast<guchar>(p >> 24);
    }
  }
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved;
}

}  // namespace marlune::testing
